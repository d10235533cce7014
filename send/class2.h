// Sending with a Class 2 modem: the modem runs T.30 itself; kivosend sets
// the session parameters ("AT+FDCC="), its identifier ("AT+FLID="), starts
// each page with "AT+FDT", sends the page data, ends the page with
// "AT+FET=" and follows the modem's reports "+FCSI:", "+FDCS:", "+FPTS:"
// and "+FHNG:".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "send/call.h"

namespace kivo {

// The eight session parameters in the order the modem lists them. Each
// is held as the set of values allowed (bit v set: v allowed) and the
// highest of them (0 when the set is empty).
struct Class2Params {
    enum Index {
        vr,  // vertical resolution: 0 standard, 1 fine
        br,  // bit rate: (BR + 1) x 2400 bit/s
        wd,  // page width: 0 is 1728 pels
        ln,  // page length: 0 is A4
        df,  // data format: 0 is one-dimensional MH
        ec,  // error correction
        bf,  // file transfer
        st,  // minimum scan time per line
    };
    static constexpr int count = 8;
    std::uint16_t allowed[count] = {};
    std::uint16_t max[count] = {};
};

// Reads a parameter list: the modem's capabilities such as
// "(0,1),(0-5),(0-2),(0-2),(0),(0),(0),(0-7)" or the single values of a
// report such as "1,3,0,0,0,0,0,5". Only single digits are understood (a
// longer number adds each of its digits); a "-" adds every value from the
// digit before it to the digit after it; the walk ends after the eighth
// parameter; anything else is ignored.
Class2Params parse_class2_params(std::string_view text);

// Milliseconds of the minimum scan time ST (0..7); 0 for other values.
int class2_scan_time_ms(int st);
// Bits a scan line needs at least at the highest BR and ST of `p`:
// (BR + 1) x 2400 x scan time / 1000.
int class2_min_line_bits(const Class2Params& p);
// The bit rate of the highest BR: (BR + 1) x 2400.
int class2_bit_rate(const Class2Params& p);

// "AT+FDCC=VR,BR,0,0,DF,EC,0,0\r": fine resolution with the 24-dot font, the
// highest bit rate the modem offered, 1728 pels, A4; EC the error
// correction `ecm` asks for (class2_error_correction); DF 3 (T.6) when
// `two_d`, error correction is asked for and the modem offered T.6, else
// DF 1 (MR) when `two_d` and the modem offered it, else 0 (MH); no file
// transfer, no scan time.
std::string class2_session_command(const Class2Params& caps, bool fine, bool two_d, bool ecm);
// EC to ask for: 2 (frames of 256 octets) or else 1 (64 octets), whichever
// the modem offered, when `ecm`; 0 (none) otherwise.
int class2_error_correction(const Class2Params& caps, bool ecm);
// The coding of the page data for a session the modem reported (DF 3 T.6,
// DF 1 MR, anything else MH).
Coding class2_coding(const Class2Params& session);
// "AT+FLID=\"...\"\r" with the 20 characters of local_id (blank-padded or
// cut); a control character (00h-1Fh, 80h-9Fh) becomes a blank.
std::string class2_local_id_command(std::string_view local_id);

// A short meaning of a "+FHNG:" hang-up code; "unknown hang-up code" for
// a code the table lacks.
const char* class2_hangup_meaning(int code);

// The Class 2 side of one call.
struct Class2Call {
    Class2Params caps;     // what the modem offered ("AT+FDCC=?")
    Class2Params session;  // what "+FDCS:" reported for the first page
    bool two_d = false;    // ask for two-dimensional coding (no -m given)
    bool ecm = false;      // ask for error correction (no -E given), and T.6 with it
};

// "AT+FDCC=?": reads the modem's capabilities into c2.caps and sets
// call.wire (MH, the minimum line bits) from them; notes whether to ask for
// two-dimensional coding and for error correction. False after "Error set +FDCC" when the
// modem did not confirm.
bool query_class2_caps(Class2Call& c2, SendCall& call);
// Sets the session parameters from the capabilities; a refusal prints
// "\nSet DCC error" and the call goes on with the modem's own defaults.
void set_class2_session(ModemSession& m, const Class2Call& c2, bool fine);
// Sets the station identifier from call.local_id; a refusal prints
// "LID can not set." and the call goes on.
void set_class2_local_id(const SendCall& call);

// The call after "Modem connected": every page from the store, each
// verdict acted on. Leaves call.stage at the status reached; the call
// always ends through the orderly hang-up (a Class 2 modem sends no DCN
// frame for us).
CallEnd class2_send_fax(Class2Call& c2, SendCall& call);

}  // namespace kivo
