/*
 * Prepares pages ahead on worker threads. With n slots, worker k prepares pages k, k+n, k+2n and
 * so on, parking each one in its own slot until take() empties it. take(index) reads slot index %
 * n and waits until it is full. Worker 0 uses the caller's document; the others open their own. A
 * worker whose open fails hands over that open error for each of its pages. Setting stopping under
 * the mutex and then notifying releases any waiting worker before it is joined.
 */
#include "document/prepare_ahead.h"

#include <algorithm>
#include <system_error>

namespace kivo {

int preparing_workers(int pages) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    // With 8 cores and 3 pages this gives 3. A hardware_concurrency of 0 still gives 1.
    return std::max(1, std::min({cores, 4, pages}));
}

PrepareAhead::PrepareAhead(PageSource& first_source, const SourceOpener& opener, int workers, PagePreparer preparer)
    : first(first_source), open_more(opener), prepare(std::move(preparer)), pages(first_source.page_count()) {
    // No threads are started here, so take() prepares each page itself on the calling thread.
    if (workers <= 1 || !open_more) return;
    slots.resize(static_cast<std::size_t>(workers));
    try {
        for (int k = 0; k < workers; ++k) threads.emplace_back(&PrepareAhead::run, this, k);
    } catch (const std::system_error&) {
        // Not every thread could be started: the pages are prepared by
        // take() instead.
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        for (std::thread& t : threads) t.join();
        threads.clear();
        slots.clear();
    }
}

PrepareAhead::~PrepareAhead() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    for (std::thread& t : threads) t.join();
}

void PrepareAhead::run(int worker) {
    const int n = static_cast<int>(slots.size());
    std::unique_ptr<PageSource> own;
    std::string open_error;
    PageSource* source = &first;
    if (worker != 0) {
        own = open_more(open_error);
        source = own.get();
    }
    for (int index = worker; index < pages && !stopping; index += n) {
        PreparedPage p;
        if (source != nullptr)
            prepare(*source, index, p);
        else
            p.error = open_error;
        std::unique_lock<std::mutex> lock(mutex);
        Slot& slot = slots[static_cast<std::size_t>(worker)];
        // A worker blocks until take() empties its slot, so each worker holds at most one finished
        // page beside the one it is preparing.
        changed.wait(lock, [&] { return stopping || !slot.full; });
        if (stopping) return;
        slot.page = std::move(p);
        slot.full = true;
        changed.notify_all();
    }
}

PreparedPage PrepareAhead::take(int index) {
    if (threads.empty()) {
        PreparedPage p;
        prepare(first, index, p);
        return p;
    }
    std::unique_lock<std::mutex> lock(mutex);
    // This works only when pages are taken in order: each worker fills its slot in rising page
    // order, so slot index % n holds page index when it is asked for.
    Slot& slot = slots[static_cast<std::size_t>(index) % slots.size()];
    changed.wait(lock, [&] { return slot.full; });
    PreparedPage p = std::move(slot.page);
    slot.full = false;
    changed.notify_all();
    return p;
}

}  // namespace kivo
