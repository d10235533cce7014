#include "receive/flow.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "settings/config.h"
#include "modem/modem.h"
#include "platform/output_file.h"
#include "platform/receive_screen.h"
#include "platform/stop_signal.h"
#include "receive/command_line.h"
#include "coding/mh_decoder.h"
#include "receive/page_names.h"
#include "receive/page_output.h"
#include "receive/receive_blocks.h"
#include "receive/receive_mode.h"
#include "receive/tiff_output.h"

namespace kivo {
namespace {

// A page needs two kept lines to be worth an image.
constexpr int lines_for_image = 2;

// False when the page's output file could not be made: refused, not
// created or not written.
bool report_page(PageOutput& out, int good_lines)
{
    if (good_lines < lines_for_image) {
        // A page of one line leaves no file behind: it would look like a
        // finished image but holds neither the right size nor its padding.
        page_out_discard(out);
        std::printf("Too many errors. No image decoded\n");
        return true;
    }
    if (out.create_failed) {
        std::printf("Can not create %s: %s\n", out.name.c_str(), out.create_error.c_str());
        return false;
    }
    if (!page_out_finish(out, good_lines)) {
        if (out.write_error.empty())
            std::printf("Can not write %s\n", out.name.c_str());
        else
            std::printf("Can not write %s\n", out.write_error.c_str());
        return false;
    }
    std::printf("Written to %s\n", out.name.c_str());
    if (out.cut)
        std::printf("The page has %d lines; %s holds its first %d, the most a PCX image can\n", good_lines,
                    out.name.c_str(), pcx_lines_max);
    return true;
}

// Every kept line goes to the page's output file and, with -t, to its TIFF
// image as well.
struct PageSinks final : LineSink {
    PageOutput& out;
    TiffPage* tiff;
    PageSinks(PageOutput& o, TiffPage* t) : out(o), tiff(t) {}
    void accept_line(const MhDecoder& decoder) override {
        out.accept_line(decoder);
        if (tiff != nullptr) tiff_add_line(*tiff, decoder);
    }
};

bool write_tiff_page(const ReceiveRun& run, const TiffPage& page, const std::string& raw_name)
{
    const std::string name = page_name_part(run, run.page_no) + ".tif";
    if (name == raw_name || same_file(name, raw_name)) {
        std::printf("Not decoded: %s would replace its own raw page file\n", name.c_str());
        return false;
    }
    std::string error;
    if (!tiff_write_page(page, name, run.font_size, error)) {
        std::printf("Can not write %s\n", error.c_str());
        return false;
    }
    std::printf("Written to %s\n", name.c_str());
    return true;
}

bool decode_one_page(const ReceiveRun& run, std::FILE* raw, const std::string& raw_name)
{
    const std::string output = output_page_name(run, run.page_no);
    // By identity, not only by name: a link at the output name that leads
    // to the raw page file would make the decoded page take its place.
    if (output == raw_name || same_file(output, raw_name)) {
        std::printf("Not decoded: %s would replace its own raw page file\n", output.c_str());
        return false;
    }
    static MhDecoder decoder;
    decoder.reverse_bits = run.reverse_bits != 0;
    decoder.keep_runs = run.output_format == output_mh;
    static PageOutput out;
    page_out_begin(out, output, run.output_format, run.font_size);
    TiffPage tiff;
    PageSinks sinks(out, run.tiff ? &tiff : nullptr);
    mh_decode_page(decoder, raw, sinks);
    bool written = report_page(out, decoder.good_lines);
    if (run.tiff && decoder.good_lines >= lines_for_image) written = write_tiff_page(run, tiff, raw_name) && written;
    return written;
}

}  // namespace

int decode_pages(ReceiveRun& run)
{
    bool first = true;
    bool all_written = true;
    while (run.page_no < run.last_page) {
        ++run.page_no;
        // A page of the call that could not be stored ends the decoding as
        // a missing raw page file does: an older file of that name is not
        // this call's page.
        if (run.unwritten_page != 0 && run.page_no >= run.unwritten_page) return 0;
        const std::string raw_name = raw_page_name(run, run.page_no);
        // A directory, a FIFO or a device would be read for ever or as
        // garbage: only plain files are pages.
        const FileKind kind = file_kind(raw_name);
        if (kind == FileKind::directory || kind == FileKind::other) {
            std::printf("\a%s is not a regular file\n", raw_name.c_str());
            return 255;
        }
        std::FILE* raw = std::fopen(raw_name.c_str(), "rb");
        if (raw == nullptr) {
            // A missing file ends a series with status 0; but a name given
            // on the command line that opens nothing at all is the user's
            // mistake, not the end of a series, and must not pass for one.
            if (first && run.convert_only != 0) {
                std::printf("\aCan not open %s: %s\n", raw_name.c_str(), std::strerror(errno));
                return 255;
            }
            return 0;
        }
        first = false;
        std::printf("Decoding page %d ... ", run.page_no);
        std::fflush(stdout);
        const bool written = decode_one_page(run, raw, raw_name);
        std::fclose(raw);
        std::fflush(stdout);
        // Converting files already on disk: a page whose output cannot be
        // made is a failure, not a page done. After a call the pages left
        // are still decoded (their raw files are kept either way), but the
        // run ends as one with a page missing: status 0, not the count of
        // pages that would say every page was decoded.
        if (!written && run.convert_only != 0) return 255;
        if (!written) all_written = false;
    }
    return all_written ? run.last_page & 0xFF : 0;
}

int receiver_main(int argc, const char* const* argv)
{
    clear_text_screen();
    const std::string program_dir = program_directory(argc > 0 ? argv[0] : nullptr);
    std::printf("\t    Talvicor FAX Receive for DOS V1.06 HP\n\n");
    FaxConfig cfg = config_defaults(receive_config);
    if (config_load(cfg, receive_config, program_dir) != 0) {
        std::fputs(config_not_found_message(program_dir).c_str(), stdout);
        return 255;
    }

    ReceiveRun run;
    run.font_size = cfg.font_size;
    run.no_delay = cfg.no_delay;
    std::string bad_option;
    if (!read_command_line(run, argc, argv, bad_option)) {
        std::printf("%s", receive_usage(bad_option).c_str());
        return 255;
    }
    run.name_digits = 0;
    make_base_name(run);

    ReceiveBlocks blocks;
    if (!reserve_blocks(blocks, run.convert_only != 0)) return 255;

    if (run.convert_only != 0) {
        if (run.input_name.empty()) {
            std::printf("%s", receive_usage(std::string()).c_str());
            return 255;
        }
        convert_naming(run);
    } else {
        // SIGINT, SIGTERM and SIGHUP end the call in order (hang-up, port
        // and lock released, terminal restored); the pages received whole
        // are still decoded, and the run ends with 128 + the signal.
        stop_signal_install();
        if (!receive_mode(run, cfg, blocks)) return stop_signal_status(255);
        run.page_no = 0;
        return stop_signal_status(decode_pages(run));
    }
    return decode_pages(run);
}

}  // namespace kivo
