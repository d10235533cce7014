"use strict";
// The inbox a page at a time (50 faxes, newest first) with a search, and
// the delete buttons of received faxes and ended jobs. Loaded before
// app.js; what it uses of app.js (load, post, model) is called only once
// the page runs.

const inbox_page_size = 50;
const inbox = { offset: 0, q: "" };

// The query of /api/faxes for the page shown.
function inbox_query() {
    const p = new URLSearchParams({ offset: String(inbox.offset), limit: String(inbox_page_size) });
    if (inbox.q) p.set("q", inbox.q);
    return p.toString();
}

function render_inbox_pager() {
    const total = model.faxes_total || 0;
    document.getElementById("inbox-pager").hidden = total <= inbox_page_size && inbox.offset === 0;
    const last = Math.min(inbox.offset + model.faxes.length, total);
    document.getElementById("inbox-page").textContent =
        total ? (inbox.offset + 1) + "–" + last + " of " + total : "None";
    document.getElementById("inbox-newer").disabled = inbox.offset === 0;
    document.getElementById("inbox-older").disabled = inbox.offset + inbox_page_size >= total;
    const empty = document.getElementById("inbox-empty");
    if (inbox.q && !total) {
        empty.textContent = "No fax matches this search.";
        empty.hidden = false;
    } else if (!total) {
        empty.textContent = "No faxes received yet. New faxes appear here as they arrive.";
    }
}

// A button that deletes `what` by a POST to `url` once confirmed, then
// loads list `list` again; a refusal is shown in `note_id`.
function delete_button(label, what, url, list, note_id) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "danger";
    b.textContent = label;
    b.setAttribute("aria-label", label + " " + what);
    b.addEventListener("click", async (e) => {
        e.preventDefault();
        if (!window.confirm("Delete " + what + "? This can not be undone.")) return;
        b.disabled = true;
        const note = document.getElementById(note_id);
        try {
            await post(url, null);
            note.hidden = true;
            load(list);
        } catch (err) {
            note.textContent = label + " " + what + ": " + err.message;
            note.hidden = false;
            b.disabled = false;
        }
    });
    return b;
}

document.addEventListener("DOMContentLoaded", () => {
    const form = document.getElementById("inbox-search");
    if (!form) return;
    form.addEventListener("submit", (e) => {
        e.preventDefault();
        inbox.q = document.getElementById("inbox-q").value.trim();
        inbox.offset = 0;
        load("faxes");
    });
    document.getElementById("inbox-newer").addEventListener("click", () => {
        inbox.offset = Math.max(0, inbox.offset - inbox_page_size);
        load("faxes");
    });
    document.getElementById("inbox-older").addEventListener("click", () => {
        inbox.offset += inbox_page_size;
        load("faxes");
    });
});
