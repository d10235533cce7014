// Until settings/sip_config.h is merged: the two SIP settings kivod needs
// (SipServer, SipChannels) from kivo.cfg and sip.cfg beside it, with the
// same interface. Remove this file and include settings/sip_config.h then.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "settings/config.h"
#include "settings/setting_lines.h"

namespace kivo {

struct SipConfig {
    std::string server, user, password, listen = "0.0.0.0:5060";
    int channels = 2;
    bool t38 = true;
    int redundancy = 3;
    int playout_ms = 60;
    bool enabled() const { return !server.empty(); }
};

inline bool read_sip_config(const std::string& config_path, SipConfig& out, std::string& error) {
    for (const std::string& path : {config_path, directory_of(config_path) + "sip.cfg"}) {
        std::ifstream in(path);
        if (!in) continue;
        std::stringstream text;
        text << in.rdbuf();
        bool bad = false;
        for_each_setting_line(text.str(), [&](std::string_view key, std::string_view rest) {
            if (key == "SipServer") out.server = std::string(rest);
            if (key == "SipChannels") {
                const std::string value(rest);
                if (value.empty() || value.size() > 2 || value.find_first_not_of("0123456789") != std::string::npos ||
                    std::stoi(value) < 1 || std::stoi(value) > 64)
                    bad = true;
                else
                    out.channels = std::stoi(value);
            }
        });
        if (bad) {
            error = path + ": SipChannels takes 1 to 64";
            return false;
        }
    }
    return true;
}

}  // namespace kivo
