#include "receive/decoding.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coding/mh_decoder.h"
#include "platform/output_file.h"
#include "receive/page_decode.h"
#include "receive/page_names.h"
#include "receive/page_output.h"
#include "receive/pdf_output.h"
#include "receive/tiff_output.h"

namespace kivo {
namespace {

// A page needs two kept lines to be worth an image.
constexpr int lines_for_image = 2;

// False when the page's output file could not be made: refused, not
// created or not written. `clean_lines` decoded without damage; `lines`
// were handed to the output, replaced ones included.
bool report_page(PageOutput& out, int lines, int clean_lines, std::vector<std::string>& written) {
    if (clean_lines < lines_for_image) {
        // A page of one line leaves no file behind: it would look like a
        // finished image but holds neither the right size nor its padding.
        // Lines that are only stand-ins for damaged ones do not count:
        // junk decodes to nothing but them.
        page_out_discard(out);
        std::printf("Too many errors. No image decoded\n");
        return true;
    }
    if (out.create_failed) {
        std::printf("Can not create %s: %s\n", out.name.c_str(), out.create_error.c_str());
        return false;
    }
    if (!page_out_finish(out, lines)) {
        if (out.write_error.empty())
            std::printf("Can not write %s\n", out.name.c_str());
        else
            std::printf("Can not write %s\n", out.write_error.c_str());
        return false;
    }
    std::printf("Written to %s\n", out.name.c_str());
    written.push_back(out.name);
    if (out.cut)
        std::printf("The page has %d lines; %s holds its first %d, the most a PCX image can\n", lines, out.name.c_str(),
                    pcx_lines_max);
    return true;
}

// Every kept line goes to the page's output file and, with -t, to its TIFF
// image, with -P to the fax's PDF as well.
struct PageSinks final : LineSink {
    PageOutput& out;
    TiffPage* tiff;
    PdfDocument* pdf;
    PageSinks(PageOutput& o, TiffPage* t, PdfDocument* p) : out(o), tiff(t), pdf(p) {}
    void accept_line(const MhDecoder& decoder) override {
        out.accept_line(decoder);
        if (tiff != nullptr) tiff_add_line(*tiff, decoder);
        if (pdf != nullptr) pdf_add_line(*pdf, decoder);
    }
};

// The decoding of one fax, page after page: the decoder and the output
// file of the page at hand, and what it makes besides the page files: its
// PDF (with -P), the raw page files read, and the names of the files
// written.
struct DecodeOutputs {
    MhDecoder decoder;
    PageOutput out;
    PdfDocument* pdf = nullptr;
    std::vector<std::string> raw_names;
    std::vector<std::string>& written;
};

bool write_tiff_page(const ReceiveRun& run, const TiffPage& page, const std::string& raw_name,
                     std::vector<std::string>& written) {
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
    written.push_back(name);
    return true;
}

bool decode_one_page(const ReceiveRun& run, std::FILE* raw, const std::string& raw_name, DecodeOutputs& outputs) {
    PdfDocument* pdf = outputs.pdf;
    const std::string output = output_page_name(run, run.page_no);
    // By identity, not only by name: a link at the output name that leads
    // to the raw page file would make the decoded page take its place.
    if (output == raw_name || same_file(output, raw_name)) {
        std::printf("Not decoded: %s would replace its own raw page file\n", output.c_str());
        return false;
    }
    MhDecoder& decoder = outputs.decoder;
    decoder.reverse_bits = run.reverse_bits != 0;
    decoder.keep_runs = run.output_format == output_mh;
    PageOutput& out = outputs.out;
    page_out_begin(out, output, run.output_format, run.font_size);
    TiffPage tiff;
    // font_size is the run's vertical resolution: 16 normal, else fine.
    if (pdf != nullptr) pdf_begin_page(*pdf, run.font_size != 16);
    PageSinks sinks(out, run.tiff ? &tiff : nullptr, pdf);
    const T4PageStats stats = decode_raw_page(decoder, raw, page_coding_of(run, run.page_no), sinks);
    if (stats.rest_lost)
        std::printf("T.6 data damaged at line %d, the rest of the page lost ... ", stats.lines);
    else if (stats.bad_lines > 0)
        std::printf("%d bad lines replaced ... ", stats.bad_lines);
    const bool image = stats.clean_lines() >= lines_for_image;
    if (pdf != nullptr && !image) pdf_drop_page(*pdf);
    bool written = report_page(out, decoder.good_lines, stats.clean_lines(), outputs.written);
    if (run.tiff && image) written = write_tiff_page(run, tiff, raw_name, outputs.written) && written;
    return written;
}

// The fax's PDF, after its last page: none when no page decoded to an
// image. False when it could not be written.
bool write_pdf(const ReceiveRun& run, DecodeOutputs& outputs) {
    const PdfDocument& pdf = *outputs.pdf;
    const std::vector<std::string>& raw_names = outputs.raw_names;
    if (pdf.pages.empty()) return true;
    const std::string name = pdf_name(run);
    for (const std::string& raw_name : raw_names)
        if (name == raw_name || same_file(name, raw_name)) {
            std::printf("Not written: %s would replace a raw page file\n", name.c_str());
            return false;
        }
    std::string error;
    if (!pdf_write(pdf, name, error)) {
        std::printf("Can not write %s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    std::printf("Written to %s (%zu page%s)\n", name.c_str(), pdf.pages.size(), pdf.pages.size() == 1 ? "" : "s");
    outputs.written.push_back(name);
    return true;
}

int decode_series(ReceiveRun& run, DecodeOutputs& outputs) {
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
        outputs.raw_names.push_back(raw_name);
        std::printf("Decoding page %d ... ", run.page_no);
        std::fflush(stdout);
        const bool written = decode_one_page(run, raw, raw_name, outputs);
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

}  // namespace

int decode_pages(ReceiveRun& run, std::vector<std::string>& written) {
    PdfDocument pdf;
    DecodeOutputs outputs{{}, {}, run.pdf ? &pdf : nullptr, {}, written};
    const int status = decode_series(run, outputs);
    if (status == 255 && run.convert_only != 0) return status;
    // Converting files already on disk: a PDF that cannot be made is a
    // failure, as a page's output file is.
    if (run.pdf && !write_pdf(run, outputs) && run.convert_only != 0) return 255;
    return status;
}

int decode_pages(ReceiveRun& run) {
    std::vector<std::string> written;
    return decode_pages(run, written);
}

}  // namespace kivo
