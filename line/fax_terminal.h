// The far-end fax machine: the fax engine's T.30 terminal, receiving into or
// sending from a TIFF file.
#pragma once

#include <string>

#include "line/station.h"

struct fax_state_s;
struct t30_state_s;

namespace kivo::line {

struct FaxReport {
    bool finished = false;
    int completion = -1;  // T.30 completion code; 0 when the call ended well
    std::string completion_text;
    int pages = 0;
    int bit_rate = 0;
    int y_resolution = 0;   // dots per metre, as the engine reports it
    std::string remote_id;  // as received; print only through printable()
};

// "standard", "fine" or "superfine" for a vertical resolution in dots per metre.
const char* resolution_name(int y_resolution);
// "MH", "MR" or "MMR" for spandsp's page coding.
const char* coding_name(int encoding);

class FaxTerminal : public Station {
public:
    enum class Role { receive, send };

    // role receive answers a call and writes the pages into file; role send
    // calls and sends file. one_d: only one-dimensional coding is offered
    // and used (otherwise two-dimensional too).
    FaxTerminal(Role role, const std::string& file, const std::string& ident, int modems = 7, bool one_d = false,
                bool ecm = false, bool t6 = false);
    ~FaxTerminal() override;
    FaxTerminal(const FaxTerminal&) = delete;
    FaxTerminal& operator=(const FaxTerminal&) = delete;

    void transmit(int16_t* amp, int samples) override;
    void receive(int16_t* amp, int samples) override;

    // The line was dropped: T.30 ends now with whatever state it reached.
    void terminate();
    const FaxReport& report() const { return report_; }
    bool phase_b_passed() const { return phase_b_passed_; }
    // A CFR came: a sending far end is about to send page data.
    bool confirmed() const { return confirmed_; }

    // Engine callbacks.
    void on_phase_b(int result);
    void on_phase_d(int result);
    void on_phase_e(int completion);
    void on_confirmed();

private:
    void update_stats();

    Role role_;
    fax_state_s* fax_ = nullptr;
    t30_state_s* t30_ = nullptr;
    FaxReport report_;
    bool phase_b_passed_ = false;
    bool confirmed_ = false;
};

}  // namespace kivo::line
