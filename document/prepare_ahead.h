// Pages of a document prepared ahead of the page files by worker threads:
// on a machine of several cores pages are drawn and coded side by side,
// while the page files are still written one after another, in page order,
// by the thread that takes them. Each worker prepares every n-th page with
// a copy of the document of its own (a document is never shared between
// threads) and holds at most one prepared page until it is taken, so memory
// stays bounded by two pages a worker whatever the page count.
#pragma once

#include "coding/mh.h"
#include "document/import.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo {

// A page as it is handed over: its scan lines coded into memory (from the
// first line's EOL on, the last bits still open in the writer), or the
// reason it could not be drawn.
struct PreparedPage {
    bool ok = false;
    std::string error;
    BitWriter lines;
    std::vector<std::uint8_t> dots;  // the scan lines as dots, when kept for tests
};

// Opens another copy of the document; null with the reason in `error`.
using SourceOpener = std::function<std::unique_ptr<PageSource>(std::string& error)>;
// Prepares page `index` of `source`.
using PagePreparer = std::function<void(PageSource& source, int index, PreparedPage& out)>;

// Workers to prepare a document of `pages` pages with: one a core, at most
// four, never more than the pages.
int preparing_workers(int pages);

class PrepareAhead {
public:
    // `first` (already open) is the first worker's document; the others
    // open their own through `open_more`. With one worker, or when no
    // thread can be started, take() prepares each page itself.
    PrepareAhead(PageSource& first, const SourceOpener& open_more, int workers, PagePreparer prepare);
    ~PrepareAhead();  // stops the workers and waits for them
    PrepareAhead(const PrepareAhead&) = delete;
    PrepareAhead& operator=(const PrepareAhead&) = delete;

    // Page `index`, taken in order 0, 1, 2 ...; waits until it is ready.
    PreparedPage take(int index);

private:
    struct Slot {
        bool full = false;
        PreparedPage page;
    };
    void run(int worker);

    PageSource& first;
    SourceOpener open_more;
    PagePreparer prepare;
    int pages;
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> stopping{false};
    std::vector<Slot> slots;  // one a worker
    std::vector<std::thread> threads;
};

}  // namespace kivo
