/*
 * Builds a sign-in page that posts a token to a web address as soon as a browser loads it. The
 * page is stored as a new file in a folder only the effective user can open, and is then handed to
 * an opener program. That folder is kivo under XDG_RUNTIME_DIR when that variable is an absolute
 * path to a private directory of ours; otherwise it is kivo-<euid> under TMPDIR or /tmp, and it
 * must pass the same owner and mode checks. Each write first deletes sign-in pages older than the
 * given age, then makes the file under a fresh random name. The opener runs in a forked child,
 * which is awaited for about three seconds.
 */
#include "service/signin_page.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace kivo {

namespace {

constexpr const char* page_prefix = "signin-";
constexpr const char* page_suffix = ".html";

// Escapes the five characters that could end a quoted attribute or start markup, so the action and
// the token stay inside their values; example: a"b becomes a&quot;b.
std::string html_text(const std::string& s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// A folder that is ours alone: a real directory (not a link), owned by
// us, closed to the group and others. Made when missing.
bool private_folder(const std::string& path, std::string& error) {
    // EEXIST is accepted, and an existing path is checked below like a new one, since mkdir's 0700
    // only holds for a folder it made itself.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "can not make " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat, not stat, so a symbolic link is seen as a link and fails S_ISDIR.
    if (lstat(path.c_str(), &st) != 0) {
        error = "can not read " + path + ": " + std::strerror(errno);
        return false;
    }
    // Example: mode 0750 leaves 0050 under 077 and is refused; 0700 passes.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        error = path + " is not a folder of yours that only you can open";
        return false;
    }
    return true;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Only regular files named signin-*.html whose mtime is older than max_age_seconds go. Names are
// gathered first and unlinked after the listing, and a folder that can not be opened is left as it
// is.
void remove_old_pages(const std::string& folder, long max_age_seconds) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> old;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind(page_prefix, 0) != 0 || !ends_with(name, page_suffix)) continue;
        struct stat st {};
        // With AT_SYMLINK_NOFOLLOW a link is judged as a link, not by its target, so it fails
        // S_ISREG and is kept.
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            now - st.st_mtime > max_age_seconds)
            old.push_back(name);
    }
    for (const std::string& name : old) unlinkat(dirfd(dir), name.c_str(), 0);
    closedir(dir);
}

}  // namespace

// The body's onload submits the form at once, and the button submits it by hand when that does not
// run; both values pass through html_text.
std::string signin_page_html(const std::string& action, const std::string& token) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>kivo: signing in</title></head>\n"
           "<body onload=\"document.forms[0].submit()\">\n"
           "<form method=\"post\" action=\"" +
           html_text(action) +
           "\">\n"
           "<input type=\"hidden\" name=\"t\" value=\"" +
           html_text(token) +
           "\">\n"
           "<p>Signing you in to kivo's web page. <button type=\"submit\">Sign in</button></p>\n"
           "</form></body></html>\n";
}

// An empty return means failure, with error set by private_folder; a runtime folder that fails its
// checks here falls back silently.
std::string signin_page_folder(std::string& error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime != nullptr && runtime[0] == '/' && lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == geteuid() && (st.st_mode & 077) == 0) {
        const std::string folder = std::string(runtime) + "/kivo";
        return private_folder(folder, error) ? folder : std::string();
    }
    const char* tmp = std::getenv("TMPDIR");
    // A relative or unset TMPDIR gives /tmp; the euid in the name keeps each user's folder apart.
    const std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    const std::string folder = base + "/kivo-" + std::to_string(geteuid());
    return private_folder(folder, error) ? folder : std::string();
}

std::string write_signin_page(const std::string& folder, const std::string& html, long max_age_seconds,
                              std::string& error) {
    remove_old_pages(folder, max_age_seconds);
    // mkstemps replaces the six X's, and the suffix length of 5 keeps .html in place; name is a
    // writable, NUL-ended copy because mkstemps changes it in place.
    std::string path = folder + "/" + page_prefix + "XXXXXX" + page_suffix;
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    // mkstemps makes the file 0600, and only if no file has the name.
    const int fd = mkstemps(name.data(), static_cast<int>(std::strlen(page_suffix)));
    if (fd < 0) {
        error = "can not write a sign-in page in " + folder + ": " + std::strerror(errno);
        return {};
    }
    path = name.data();
    std::size_t done = 0;
    // A partial write goes on from where it stopped and EINTR retries; a zero or failed write ends
    // the loop and is caught by the size check.
    while (done < html.size()) {
        const ssize_t n = write(fd, html.data() + done, html.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // A failed close or a short write removes the file, so no partial page is left behind.
    if (close(fd) != 0 || done != html.size()) {
        error = "can not write " + path + ": " + std::strerror(errno);
        unlink(path.c_str());
        return {};
    }
    return path;
}

bool open_signin_page(const std::string& opener, const std::string& path, std::string& error) {
    const pid_t child = fork();
    if (child < 0) {
        error = "can not start " + opener + ": " + std::strerror(errno);
        return false;
    }
    // In the child, stdin and stdout go to /dev/null while stderr is kept. Exit 127 marks a failed
    // exec and is read below as "not found".
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            if (null > STDERR_FILENO) close(null);
        }
        execlp(opener.c_str(), opener.c_str(), path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // An opener ends once the browser has the page; one that runs the
    // browser itself is left to it after a while.
    for (int waited = 0; waited < 30; ++waited) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
            error = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? opener + " was not found"
                                                                    : opener + " could not open the page";
            return false;
        }
        // A waitpid error other than EINTR, such as ECHILD, also counts as success.
        if (done < 0 && errno != EINTR) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace kivo
