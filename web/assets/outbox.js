"use strict";
// The outbox a page at a time (50 jobs, newest first) with a search, as
// the inbox is: kivod pages and searches its store, and tells how many
// jobs match and how many are under way. Loaded before app.js; what it
// uses of app.js (load, model) is called only once the page runs.

const outbox_page_size = 50;
const outbox = { offset: 0, q: "" };

// The query of /api/jobs for the page shown.
function outbox_query() {
    const p = new URLSearchParams({ offset: String(outbox.offset), limit: String(outbox_page_size) });
    if (outbox.q) p.set("q", outbox.q);
    return p.toString();
}

function render_outbox_pager() {
    const total = model.jobs_total || 0;
    document.getElementById("outbox-pager").hidden = total <= outbox_page_size && outbox.offset === 0;
    const last = Math.min(outbox.offset + model.jobs.length, total);
    document.getElementById("outbox-page").textContent =
        total ? (outbox.offset + 1) + "–" + last + " of " + total : "None";
    document.getElementById("outbox-newer").disabled = outbox.offset === 0;
    document.getElementById("outbox-older").disabled = outbox.offset + outbox_page_size >= total;
    // A search that finds nothing says so, in place of "no fax jobs".
    const none = Boolean(outbox.q) && !total;
    document.getElementById("outbox-none").hidden = !none;
    if (outbox.q) document.getElementById("outbox-empty").hidden = true;
    // A page past the end (jobs deleted meanwhile) goes back to the last one.
    if (total && outbox.offset >= total) {
        outbox.offset = Math.floor((total - 1) / outbox_page_size) * outbox_page_size;
        load("jobs");
    }
}

// The newest page, no search: where a job just sent (#outbox/N) is.
function outbox_newest() {
    if (outbox.offset === 0 && !outbox.q) return;
    outbox.offset = 0;
    outbox.q = "";
    document.getElementById("outbox-q").value = "";
    load("jobs");
}

document.addEventListener("DOMContentLoaded", () => {
    const form = document.getElementById("outbox-search");
    if (!form) return;
    form.addEventListener("submit", (e) => {
        e.preventDefault();
        outbox.q = document.getElementById("outbox-q").value.trim();
        outbox.offset = 0;
        load("jobs");
    });
    document.getElementById("outbox-newer").addEventListener("click", () => {
        outbox.offset = Math.max(0, outbox.offset - outbox_page_size);
        load("jobs");
    });
    document.getElementById("outbox-older").addEventListener("click", () => {
        outbox.offset += outbox_page_size;
        load("jobs");
    });
    window.addEventListener("hashchange", () => {
        if (/^#outbox\/\d+$/.test(location.hash)) outbox_newest();
    });
});
