#include "service/prepare_child.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "document/document.h"
#include "document/import.h"
#include "document/input_files.h"
#include "document/page_file_name.h"
#include "platform/least_rights.h"
#include "platform/syscall_filter.h"
#include "service/prepare_limits.h"
#include "service/send_child.h"

namespace kivo {

std::string stored_document_name(int n) {
    char name[16];
    std::snprintf(name, sizeof name, "d%02d", n);
    return name;
}

int count_prepared_pages(const std::string& folder) {
    int n = 0;
    std::error_code ec;
    while (std::filesystem::is_regular_file(folder + "/" + job_page_name(n + 1), ec)) ++n;
    return n;
}

namespace {

// The page files preparation wrote, renamed p001.fax, ... in fax order.
bool number_pages(const PrepareJob& job, const Document& doc) {
    int next = 1;
    if (job.cover.wanted) {
        InputSearch cover;
        cover.page_base = cover_document_name;
        if (std::rename(page_file_name(cover, 1).c_str(), job_page_name(next++).c_str()) != 0) return false;
    }
    for (int i = 1; i <= job.files; ++i) {
        const std::string name = stored_document_name(i);
        if (job.fax_file) {
            if (std::rename(name.c_str(), job_page_name(next++).c_str()) != 0) return false;
            continue;
        }
        const auto it = doc.input.pages_of.find(name);
        if (it == doc.input.pages_of.end()) continue;
        InputSearch in;
        in.page_base = name;
        for (int k = 1; k <= it->second; ++k)
            if (std::rename(page_file_name(in, k).c_str(), job_page_name(next++).c_str()) != 0) return false;
    }
    return next > 1;
}

// What the stored documents are, told by their first bytes. Page files
// made earlier are taken as they are: their resolution is the one asked
// for, standard unless fine.
std::vector<DocumentKind> document_kinds(const PrepareJob& job) {
    std::vector<DocumentKind> kinds;
    if (job.fax_file) return kinds;
    for (int i = 1; i <= job.files; ++i) {
        std::FILE* f = std::fopen(stored_document_name(i).c_str(), "rb");
        if (f == nullptr) continue;  // the preparation says what is wrong with it
        kinds.push_back(detect_kind(f));
        std::fclose(f);
    }
    return kinds;
}

// The folder the converters the child runs (Ghostscript) keep their
// temporary files in: inside the job's folder, so that they go with it when
// kivod drops a preparation it cut (the child and its converter killed);
// removed by the child itself when it ends.
class ScratchFolder {
public:
    // Made in the working folder (the job's): its full name, as the
    // converters are told it.
    ScratchFolder() : path_(working_folder() + "/" + prepare_scratch_name) {
        if (mkdir(path_.c_str(), 0700) == 0 || errno == EEXIST) setenv("TMPDIR", path_.c_str(), 1);
    }
    ~ScratchFolder() {
        release_drawn_postscript();
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

private:
    static std::string working_folder() {
        std::error_code ec;
        return std::filesystem::current_path(ec).string();
    }
    std::string path_;
};

}  // namespace

int run_prepare_child(const PrepareJob& job, int report_fd) {
    dup2(report_fd, STDOUT_FILENO);
    dup2(report_fd, STDERR_FILENO);
    const PrepareLimits limits = prepare_limits(job.max_pages);
    apply_prepare_limits(limits, STDOUT_FILENO);
    if (chdir(job.folder.c_str()) != 0) {
        std::printf("The job's folder can not be entered\n");
        return 1;
    }
    const ScratchFolder scratch;
    // From here on the documents' bytes are read: the child and the
    // programs it runs (Ghostscript) write only in the job's own folder,
    // their temporary files too (the scratch folder in it), and never the
    // store or another job; and they open no network socket nor reach
    // other processes.
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) {
        std::printf("The job's folder can not be entered\n");
        return 1;
    }
    std::string why;
    if (confine_writes(preparation_writes(here), why) == Confinement::failed ||
        refuse_unneeded_syscalls(false, why) == SyscallFilter::failed) {
        std::printf("the documents could not be prepared: %s\n", why.c_str());
        return 1;
    }
    auto doc = std::make_unique<Document>();
    doc->config = job.config;
    const bool fine = fine_pages(job.resolution, document_kinds(job));
    doc->config.font_size = static_cast<std::int16_t>(fine ? 24 : 16);
    doc->render.dither = job.dither;
    doc->input.file_type = job.fax_file ? FileType::fax : FileType::text;
    for (int i = 1; i <= job.files; ++i) doc->input.input_specs.push_back(stored_document_name(i));
    doc->input.input_spec = doc->input.input_specs.front();
    if (!page_store_init(doc->store)) {
        std::printf("Not enough memory!\n");
        return 1;
    }
    doc->layout = compute_page_layout(doc->config);
    doc->max_pages = limits.max_pages;
    if (job.cover.wanted && !add_cover_page(job.cover, *doc)) {
        if (doc->past_max_pages) std::printf("%s\n", past_max_pages_line(limits.max_pages).c_str());
        std::fflush(stdout);
        return 1;
    }
    if (!prepare_pages(*doc)) {
        if (doc->past_max_pages) std::printf("%s\n", past_max_pages_line(limits.max_pages).c_str());
        std::fflush(stdout);
        return 1;
    }
    if (!number_pages(job, *doc) || !write_page_resolution(".", fine)) {
        std::printf("The pages could not be stored\n");
        return 1;
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace kivo
