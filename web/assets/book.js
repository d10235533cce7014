// The address book view: the user's own entries and the shared ones, an
// entry added or removed, and the send form's number field offered the
// names. Runs after app.js and uses its helpers ($, el, get_json, post,
// printable, is_admin). Names and companies go into the page as text only.
"use strict";

// The entries are fetched a page (100 at most) at a time: `total` tells how
// many there are, "Show more" fetches the next page.
const book = { entries: [], total: 0, may_share: false };

function show_book_message(text) {
    $("book-message").textContent = text || "";
    $("book-message").hidden = !text;
}

function render_book() {
    const rows = book.entries.map((entry) => {
        const remove = el("button", { type: "button", class: "book-remove",
            "data-name": entry.name, text: "Remove" });
        remove.setAttribute("aria-label", "Remove " + printable(entry.name));
        remove.disabled = entry.shared && !book.may_share;
        remove.addEventListener("click", () => remove_entry(entry));
        return el("tr", { "data-entry": entry.name },
            cell("Name", el("span", { text: printable(entry.name) })),
            cell("Company", el("span", { text: printable(entry.company || "") })),
            cell("Fax number", el("span", { class: "num", text: printable(entry.number) })),
            cell("Kept for", el("span", { text: entry.shared ? "everyone" : "you" })),
            el("td", { class: "actions" }, remove));
    });
    $("book-rows").replaceChildren(...rows);
    $("book-table").hidden = rows.length === 0;
    $("book-empty").hidden = rows.length !== 0;
    $("book-shared-field").hidden = !book.may_share;
    $("book-more-row").hidden = book.entries.length >= book.total;
    $("book-count").textContent = book.entries.length + " of " + book.total + " entries shown.";
    // The send form's number field offers each name, its number beside it.
    $("book-names").replaceChildren(...book.entries.map((entry) =>
        el("option", { value: entry.name, label: printable(entry.name) + " · " + printable(entry.number) })));
}

async function load_book(more) {
    try {
        const data = await get_json("/api/book?offset=" + (more ? book.entries.length : 0));
        const page = Array.isArray(data.entries) ? data.entries : [];
        book.entries = more ? book.entries.concat(page) : page;
        book.total = Number.isInteger(data.total) ? data.total : book.entries.length;
        book.may_share = data.may_share === true;
        show_book_message("");
    } catch (e) {
        show_book_message("The address book could not be loaded: " + e.message);
    }
    render_book();
}

async function remove_entry(entry) {
    const form = new URLSearchParams();
    form.append("name", entry.name);
    if (entry.shared) form.append("shared", "1");
    try {
        await post("/api/book/remove", form);
        show_book_message("");
    } catch (e) {
        show_book_message(e.message);
    }
    await load_book();
}

$("book-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const error = $("book-error");
    const name = $("book-name").value.trim();
    const number = $("book-number").value.trim();
    if (name === "" || number === "") {
        error.textContent = "An entry needs a name and a fax number.";
        error.hidden = false;
        return;
    }
    const form = new URLSearchParams();
    form.append("name", name);
    form.append("company", $("book-company").value.trim());
    form.append("number", number);
    if ($("book-shared").checked) form.append("shared", "1");
    try {
        await post("/api/book", form);
        error.hidden = true;
        $("book-form").reset();
    } catch (e) {
        error.textContent = e.message;
        error.hidden = false;
    }
    await load_book();
});

$("book-more").addEventListener("click", () => load_book(true));

// Loaded once, and again whenever the address book or the send form is shown.
window.addEventListener("hashchange", () => {
    if (/^#(book|send)\b/.test(location.hash)) load_book();
});
load_book();
