// kivod's web page: the inbox, the outbox, the lines, sending and the call
// log, kept up to date by kivod's event stream.
// Everything shown from the server (remote IDs, file names, reasons, log
// lines) goes into the page as text (textContent), never as markup; the
// content security policy allows no inline script or style, so styling is
// by class only.
"use strict";

const csrf_token = document.querySelector('meta[name="csrf-token"]').getAttribute("content");
// Who is signed in. The received faxes and the call log are an admin's
// only (the server refuses them to others); a user sees their own jobs.
const user_meta = document.querySelector('meta[name="kivo-user"]');
const user_name = user_meta.getAttribute("content");
const is_admin = user_meta.dataset.admin === "yes";
// A browser connects again this long after the stream was refused.
const reconnect_ms = 5000;
const thumb_width = 200;
const live_states = new Set(["preparing", "queued", "sending", "waiting"]);
const ended_states = new Set(["failed", "cancelled"]);

const model = { faxes: [], jobs: [], log: [], lines: [], clock_offset: 0, loaded: {} };
let highlight_job = null; // the job of #outbox/N
let scrolled_to = null;

function $(id) { return document.getElementById(id); }

function el(tag, props, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
        if (v === null || v === undefined || v === false) continue;
        if (k === "class") e.className = v;
        else if (k === "text") e.textContent = v;
        else if (k in e && typeof v !== "string") e[k] = v;
        else e.setAttribute(k, v === true ? "" : String(v));
    }
    for (const c of children) {
        if (c === null || c === undefined) continue;
        e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return e;
}

// Characters below space and DEL are shown as \xNN, so a control
// character from the far end can not disturb the page.
function printable(s) {
    return String(s ?? "").replace(/[\u0000-\u001f\u007f]/g,
        (c) => "\\x" + c.charCodeAt(0).toString(16).padStart(2, "0"));
}

// "2026-12-13T07:49:05" (local time) as "13 Dec 2026 07:49", or
// "today 07:49".
const month_names = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
function show_time(iso) {
    const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(iso || "");
    if (!m) return printable(iso || "");
    const now = new Date();
    const same_day = Number(m[1]) === now.getFullYear() && Number(m[2]) === now.getMonth() + 1 &&
        Number(m[3]) === now.getDate();
    const clock = m[4] + ":" + m[5];
    if (same_day) return "today " + clock;
    return Number(m[3]) + " " + month_names[Number(m[2]) - 1] + " " + m[1] + " " + clock;
}

function time_el(iso) {
    return el("time", { datetime: iso || null, text: show_time(iso) });
}

function plural(n, one, many) { return n + " " + (n === 1 ? one : many); }

// ---- talking to kivod ----

// A request kivod has not answered in this time is given up, so one lost
// answer can not hold a list back for good.
const get_timeout_ms = 10000;

async function get_json(url) {
    const r = await fetch(url, { credentials: "same-origin", cache: "no-store",
        signal: AbortSignal.timeout(get_timeout_ms) });
    // A session that has ended goes back to the sign-in page.
    if (r.status === 401) location.assign("/login");
    if (!r.ok) throw new Error(await error_text(r));
    return r.json();
}

async function post(url, body) {
    const r = await fetch(url, {
        method: "POST",
        credentials: "same-origin",
        headers: { "X-CSRF-Token": csrf_token },
        body: body,
    });
    let data = null;
    try { data = await r.clone().json(); } catch (_) { data = null; }
    if (!r.ok) throw new Error(data && data.error ? printable(data.error) : await error_text(r));
    return data || {};
}

async function error_text(r) {
    try {
        const data = await r.json();
        if (data && data.error) return printable(data.error);
    } catch (_) { /* not JSON */ }
    if (r.status === 401) return "Not logged in: reload the page to log in.";
    if (r.status === 413) return "The files are too large.";
    return "kivod answered " + r.status + " " + printable(r.statusText);
}

// ---- the event stream ----

const link_state = $("link-state");
function show_link(ok, text) {
    link_state.textContent = text;
    link_state.classList.toggle("down", !ok);
}

const loaders = {
    faxes: async () => {
        const data = await get_json("/api/faxes?" + inbox_query());
        model.faxes = data.faxes || [];
        model.faxes_total = data.total ?? model.faxes.length;
        render_inbox(); render_fax_view(); render_inbox_pager();
    },
    jobs: async () => {
        const data = await get_json("/api/jobs?" + outbox_query());
        model.jobs = data.jobs || [];
        model.jobs_total = data.total ?? model.jobs.length;
        model.jobs_live = data.live ?? 0;
        render_outbox(); render_outbox_pager();
    },
    log: async () => { model.log = (await get_json("/api/log?limit=100")).lines || []; render_log(); },
};
if (!is_admin) {
    delete loaders.faxes;
    delete loaders.log;
}

// A list is fetched when a mark says it changed; a mark that comes while
// it loads fetches it once more afterwards, never two at once.
const loading = {};
async function load(name) {
    if (!loaders[name]) return;
    if (loading[name]) { loading[name].again = true; return; }
    loading[name] = { again: false };
    try {
        do {
            loading[name].again = false;
            await loaders[name]();
            model.loaded[name] = true;
        } while (loading[name].again);
        show_link(true, "");
    } catch (e) {
        show_link(false, "kivod cannot be reached: " + e.message);
    } finally {
        loading[name] = null;
    }
}

// kivod pushes each line's status and marks of what changed; the lists are
// fetched when told, and all of them when the stream (re)connects, as marks
// may have been missed meanwhile. Nothing is asked on a timer.
let stream = null;
function connect() {
    stream = new EventSource("/api/events");
    stream.addEventListener("open", () => show_link(true, ""));
    stream.addEventListener("hello", () => { for (const name of Object.keys(loaders)) load(name); });
    stream.addEventListener("jobs", () => { load("jobs"); load("log"); });
    stream.addEventListener("received", () => { load("faxes"); load("log"); });
    stream.addEventListener("lines", (e) => {
        let data = null;
        try { data = JSON.parse(e.data); } catch (_) { return; }
        const before = model.lines;
        model.lines = Array.isArray(data.lines) ? data.lines : [];
        if (typeof data.now === "number") model.clock_offset = data.now - Date.now() / 1000;
        model.loaded.lines = true;
        // A call that ended wrote its line in the call log.
        if (before.some((l) => l.phase !== "idle" && l.phase !== "resting" && l.phase !== "trouble" &&
            !model.lines.some((n) => n.line === l.line && n.phase === l.phase))) load("log");
        render_lines();
    });
    stream.addEventListener("error", () => {
        show_link(false, "kivod cannot be reached — trying again");
        // A refused stream (too many open, or the session ended) is not
        // tried again by the browser itself; a list fetched first goes to
        // the sign-in page when the session has ended. Lists not loaded yet
        // (a page opened while its stream is refused) are fetched now, not
        // only once a stream is admitted.
        if (stream.readyState === EventSource.CLOSED) {
            for (const name of Object.keys(loaders)) if (name === "jobs" || !model.loaded[name]) load(name);
            setTimeout(connect, reconnect_ms);
        }
    });
}

// ---- views and routing ----

const views = is_admin ? ["inbox", "fax", "outbox", "lines", "send", "book", "log"] : ["outbox", "lines", "send", "book"];

// Hashes: #inbox, #fax/ID/PAGE, #outbox, #outbox/JOB (the job highlighted),
// #send, #log.
function route() {
    const parts = location.hash.replace(/^#/, "").split("/");
    let view = views.includes(parts[0]) ? parts[0] : views[0];
    if (view === "fax" && !parts[1]) view = "inbox";
    for (const v of ["inbox", "fax", "outbox", "lines", "send", "book", "log"]) $("view-" + v).hidden = v !== view;
    const tab_view = view === "fax" ? "inbox" : view;
    for (const a of document.querySelectorAll(".tabs a")) {
        if (a.dataset.view === tab_view) a.setAttribute("aria-current", "page");
        else a.removeAttribute("aria-current");
    }
    highlight_job = view === "outbox" && /^\d+$/.test(parts[1] || "") ? Number(parts[1]) : null;
    const titles = { inbox: "Inbox", fax: "Fax", outbox: "Outbox", lines: "Lines", send: "Send a fax", book: "Address book", log: "Call log" };
    document.title = titles[view] + " · kivo fax";
    if (view === "fax") render_fax_view();
    if (view === "outbox") render_outbox();
    return view;
}

window.addEventListener("hashchange", () => {
    const view = route();
    // Moving focus to the new view's heading tells a screen reader where it is.
    const heading = $("view-" + view).querySelector("h1");
    if (heading && view !== "fax") { heading.tabIndex = -1; heading.focus({ preventScroll: true }); }
    if (view !== "outbox") window.scrollTo(0, 0);
});

// ---- inbox ----

const fax_rows = new Map(); // fax id -> { key, node }: unchanged faxes keep their node and loaded thumbnails

function status_badge(status) {
    const names = { received: "Received", incomplete: "Incomplete", failed: "Failed" };
    return el("span", { class: "badge " + (names[status] ? "st-" + status : "st-other"),
        text: names[status] || printable(status) });
}

function remote_name(fax) {
    const id = printable(fax.remote_id).trim();
    return id === "" ? el("span", { class: "anon", text: "No sender ID" }) : el("span", { text: id });
}

// The newest faxes fill the first screen: their thumbnails load at once;
// the rest load as they scroll into view.
const eager_faxes = 4;

function fax_row(fax, eager) {
    const heading = el("h2", { class: "fax-from" }, remote_name(fax));
    const meta = el("p", { class: "fax-meta" },
        time_el(fax.time), " · ", plural(fax.pages, "page", "pages"),
        fax.caller ? " · from " + printable(fax.caller) : null,
        fax.called ? " · to " + printable(fax.called) : null,
        fax.refused ? " · " + plural(fax.refused, "page", "pages") + " refused" : null,
        " ", status_badge(fax.status));
    const info = el("div", { class: "fax-info" }, heading, meta);
    if (fax.status !== "received" && fax.reason) info.append(el("p", { class: "reason", text: printable(fax.reason) }));
    const links = el("p", { class: "fax-links" });
    if (fax.page_urls && fax.page_urls.length)
        links.append(el("a", { href: "#fax/" + encodeURIComponent(fax.id) + "/1", text: "View pages" }));
    if (fax.pdf) links.append(el("a", { href: fax.pdf, text: "PDF", type: "application/pdf" }));
    links.append(delete_button("Delete", "fax " + fax.id, "/api/faxes/" + encodeURIComponent(fax.id) + "/delete",
        "faxes", "inbox-message"));
    info.append(links);

    const thumbs = el("ol", { class: "thumbs", "aria-label": "Pages" });
    (fax.page_urls || []).forEach((url, i) => {
        const img = el("img", { src: url + "?w=" + thumb_width, loading: eager ? "eager" : "lazy", decoding: "async",
            width: thumb_width, height: 283, alt: "Page " + (i + 1) });
        const a = el("a", { href: "#fax/" + encodeURIComponent(fax.id) + "/" + (i + 1), class: "thumb",
            title: "Page " + (i + 1) }, img);
        thumbs.append(el("li", {}, a));
    });
    return el("li", { class: "fax", "data-fax": fax.id }, info, thumbs);
}

function render_inbox() {
    const list = $("fax-list");
    const seen = new Set();
    let before = null;
    // Walks the faxes newest first, reusing each unchanged fax's node, so
    // thumbnails already shown are not fetched again on every change.
    for (let i = model.faxes.length - 1; i >= 0; i--) {
        const fax = model.faxes[i];
        const key = JSON.stringify(fax);
        let row = fax_rows.get(fax.id);
        if (!row || row.key !== key) {
            const node = fax_row(fax, i < eager_faxes);
            if (row) row.node.replaceWith(node);
            row = { key, node };
            fax_rows.set(fax.id, row);
        }
        seen.add(fax.id);
        list.insertBefore(row.node, before ? before : null);
        before = row.node;
    }
    for (const [id, row] of fax_rows) {
        if (!seen.has(id)) { row.node.remove(); fax_rows.delete(id); }
    }
    $("inbox-empty").hidden = model.faxes.length > 0;
    $("count-inbox").textContent = model.faxes_total ? String(model.faxes_total) : "";
}

// ---- one fax, page by page ----

function fax_route() {
    const parts = location.hash.replace(/^#/, "").split("/");
    if (parts[0] !== "fax") return null;
    return { id: decodeURIComponent(parts[1] || ""), page: Math.max(1, parseInt(parts[2], 10) || 1) };
}

let shown_fax_key = "";

function render_fax_view() {
    const r = fax_route();
    if (!r) return;
    const fax = model.faxes.find((f) => f.id === r.id);
    $("fax-missing").hidden = !!fax || !model.loaded.faxes;
    $("fax-pager").hidden = !fax;
    $("page-image").hidden = !fax;
    if (!fax) {
        $("h-fax").textContent = "Fax";
        $("fax-meta").textContent = "";
        $("fax-pdf").hidden = true;
        $("page-strip").replaceChildren();
        return;
    }
    const urls = fax.page_urls || [];
    const page = Math.min(r.page, Math.max(urls.length, 1));
    const heading = $("h-fax");
    heading.replaceChildren("Fax from ", remote_name(fax));
    $("fax-meta").replaceChildren(time_el(fax.time), " · ", plural(fax.pages, "page", "pages"), " ",
        status_badge(fax.status), fax.status !== "received" && fax.reason ? " " + printable(fax.reason) : "");
    const pdf = $("fax-pdf");
    pdf.hidden = !fax.pdf;
    if (fax.pdf) pdf.href = fax.pdf;

    const img = $("page-image");
    if (urls.length) {
        const src = urls[page - 1];
        if (img.getAttribute("src") !== src) img.src = src;
        img.alt = "Page " + page + " of " + urls.length;
    } else {
        img.removeAttribute("src");
        img.hidden = true;
    }
    $("page-of").textContent = urls.length ? "Page " + page + " of " + urls.length : "No pages";
    $("page-prev").disabled = page <= 1;
    $("page-next").disabled = page >= urls.length;

    const key = JSON.stringify(fax);
    const strip = $("page-strip");
    if (key !== shown_fax_key) {
        shown_fax_key = key;
        strip.replaceChildren(...urls.map((url, i) => el("li", {},
            el("a", { href: "#fax/" + encodeURIComponent(fax.id) + "/" + (i + 1), class: "thumb" },
                el("img", { src: url + "?w=" + thumb_width, loading: "lazy", width: thumb_width, height: 283,
                    alt: "Page " + (i + 1) })))));
    }
    strip.querySelectorAll("a").forEach((a, i) => {
        if (i + 1 === page) a.setAttribute("aria-current", "page");
        else a.removeAttribute("aria-current");
    });
}

function go_page(delta) {
    const r = fax_route();
    if (!r) return;
    const fax = model.faxes.find((f) => f.id === r.id);
    const n = fax ? (fax.page_urls || []).length : 0;
    const page = r.page + delta;
    if (page >= 1 && page <= n) location.hash = "#fax/" + encodeURIComponent(r.id) + "/" + page;
}

$("page-prev").addEventListener("click", () => go_page(-1));
$("page-next").addEventListener("click", () => go_page(1));
document.addEventListener("keydown", (e) => {
    if ($("view-fax").hidden || e.altKey || e.ctrlKey || e.metaKey) return;
    if (e.target.closest("input, textarea, select")) return;
    if (e.key === "ArrowLeft") go_page(-1);
    else if (e.key === "ArrowRight") go_page(1);
    else if (e.key === "Escape") location.hash = "#inbox";
});

// ---- outbox ----

const state_names = {
    preparing: "Preparing", queued: "Queued", sending: "Sending", waiting: "Waiting to retry",
    done: "Done", failed: "Failed", cancelled: "Cancelled",
};

function job_action(job, what) {
    const label = what === "cancel" ? "Cancel" : "Retry";
    const b = el("button", { type: "button", class: what === "cancel" ? "danger" : "",
        text: label, "aria-label": label + " job " + job.id });
    b.addEventListener("click", async () => {
        b.disabled = true;
        const note = $("outbox-message");
        try {
            await post("/api/jobs/" + encodeURIComponent(job.id) + "/" + what, null);
            note.hidden = true;
            load("jobs");
        } catch (e) {
            note.textContent = label + " job " + job.id + ": " + e.message;
            note.hidden = false;
            b.disabled = false;
        }
    });
    return b;
}

function cell(label, ...content) { return el("td", { "data-label": label }, el("div", {}, ...content)); }

function render_outbox() {
    const rows = model.jobs.map((job) => {
        const state = el("span", { class: "badge st-" + (state_names[job.state] ? job.state : "other"),
            text: state_names[job.state] || printable(job.state) });
        const when = job.state === "waiting" && job.next_try
            ? el("span", { class: "sub" }, "next try ", time_el(job.next_try)) : null;
        const actions = el("td", { class: "actions" });
        if (live_states.has(job.state)) actions.append(job_action(job, "cancel"));
        if (ended_states.has(job.state)) actions.append(job_action(job, "retry"));
        const resend = window.kivo_resend_action ? window.kivo_resend_action(job) : null;
        if (resend) actions.append(resend);
        const due = window.kivo_due_note ? window.kivo_due_note(job) : null;
        if (job.proof_url && typeof proof_link === "function") actions.append(proof_link(job) ?? "");
        // Any ended job may be deleted, a delivered one too.
        if (ended_states.has(job.state) || job.state === "done")
            actions.append(delete_button("Delete", "job " + job.id, "/api/jobs/" + encodeURIComponent(job.id) + "/delete",
                "jobs", "outbox-message"));
        const tr = el("tr", { "data-job": job.id },
            cell("Job", el("span", { class: "num", text: String(job.id) })),
            cell("Number", el("span", { class: "num", text: printable(job.number) }),
                job.recipient ? el("span", { class: "sub recipient", text: printable(job.recipient) }) : null),
            cell("State", state, when, due, job.phase
                ? el("span", { class: "sub phase", text: printable(job.phase) + (job.line ? " on " + printable(job.line) : "") })
                : null),
            cell("Pages sent", el("span", { class: "num", text: (job.pages_confirmed ?? 0) + "/" + (job.pages ?? 0) })),
            cell("Attempts", el("span", { class: "num", text: String(job.attempts ?? 0) })),
            cell("Last result", el("span", { class: "reason", text: job.phase ? "" : printable(job.reason || "") })),
            cell("Submitted", time_el(job.submitted)),
            actions);
        if (job.id === highlight_job) tr.classList.add("highlight");
        return tr;
    });
    // A button that had the focus keeps it when the rows are drawn again.
    const focused = $("job-rows").contains(document.activeElement) ? document.activeElement.getAttribute("aria-label") : null;
    $("job-rows").replaceChildren(...rows);
    if (focused) {
        const again = Array.from($("job-rows").querySelectorAll("button")).find((b) => b.getAttribute("aria-label") === focused);
        if (again) again.focus();
    }
    $("job-table").hidden = rows.length === 0;
    $("outbox-empty").hidden = rows.length > 0 || !model.loaded.jobs;
    // Jobs under way, of every page: kivod counts them.
    const live = model.jobs_live || 0;
    $("count-outbox").textContent = live ? String(live) : "";
    if (highlight_job !== null && !$("view-outbox").hidden) {
        const row = $("job-rows").querySelector("tr.highlight");
        // Scrolled to once, not on every change of the list.
        if (row && scrolled_to !== highlight_job) {
            row.scrollIntoView({ block: "nearest" });
            scrolled_to = highlight_job;
        }
    }
}

// ---- lines ----

function duration_text(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    if (s < 120) return s + " s";
    if (s < 7200) return Math.floor(s / 60) + " min";
    return Math.floor(s / 3600) + " h " + (Math.floor(s / 60) % 60) + " min";
}

function render_lines() {
    const now = Date.now() / 1000 + model.clock_offset;
    // Each row carries when kivod saw its last change, so the delay to the
    // page can be measured.
    const rows = model.lines.map((l) => el("tr", { "data-line": printable(l.line), "data-changed": Number(l.changed_ms) || 0 },
        cell("Line", el("span", { class: "num", text: printable(l.line) })),
        cell("State", el("span", { class: "badge ph-" + (/^[a-z]+$/.test(l.phase) ? l.phase : "other"),
            text: printable(l.text) + (l.sip_text ? " (" + printable(l.sip_text) + ")" : "") })),
        cell("Remote", el("span", { text: printable(l.remote || "") })),
        cell("Job", l.job ? el("a", { href: "#outbox/" + Number(l.job), text: String(Number(l.job)) }) : ""),
        cell("For", el("span", { class: "num since", "data-since": Number(l.since) || 0,
            text: duration_text(now - (Number(l.since) || 0)) })),
        cell("Last error", el("span", { class: "reason", text: printable(l.last_error || "") }))));
    $("line-rows").replaceChildren(...rows);
    $("line-table").hidden = rows.length === 0;
    $("lines-empty").hidden = rows.length > 0 || !model.loaded.lines;
    // A line out of order is not busy: its reason shows in its row.
    const busy = model.lines.filter((l) => !["idle", "resting", "trouble"].includes(l.phase)).length;
    $("count-lines").textContent = busy ? String(busy) : "";
}

// The time in each state counts on in the page itself, without asking.
setInterval(() => {
    if ($("view-lines").hidden) return;
    const now = Date.now() / 1000 + model.clock_offset;
    for (const span of document.querySelectorAll("#line-rows .since"))
        span.textContent = duration_text(now - Number(span.dataset.since));
}, 1000);

// ---- send ----

const send_form = $("send-form");
const files_input = $("send-files");
const resolution_input = $("send-resolution");
let preview = null; // { id, files: key of the files and resolution it was made from }

function files_key() {
    return Array.from(files_input.files).map((f) => f.name + "\u0000" + f.size + "\u0000" + f.lastModified)
        .concat(resolution_input.value, window.cover_key ? window.cover_key() : "").join("\u0001");
}

function show_send_error(text) {
    const e = $("send-error");
    e.textContent = text ? printable(text) : "";
    e.hidden = !text;
}

function set_busy(text) {
    $("send-busy").textContent = text;
    $("send-preview").disabled = !!text;
    $("send-submit").disabled = !!text;
}

function clear_preview() {
    preview = null;
    $("send-preview-box").hidden = true;
    $("preview-pages").replaceChildren();
}

function size_text(n) {
    if (n < 1024) return n + " bytes";
    if (n < 1024 * 1024) return Math.round(n / 1024) + " KB";
    return (n / 1024 / 1024).toFixed(1) + " MB";
}

// A preview shows the pages at one resolution: another choice needs another.
resolution_input.addEventListener("change", clear_preview);

files_input.addEventListener("change", () => {
    clear_preview();
    show_send_error("");
    $("send-chosen").replaceChildren(...Array.from(files_input.files).map((f) =>
        el("li", {}, el("span", { class: "file-name", text: printable(f.name) }),
            el("span", { class: "sub", text: size_text(f.size) }))));
});

function files_form() {
    const form = new FormData();
    for (const f of files_input.files) form.append("files", f, f.name);
    form.append("resolution", resolution_input.value);
    if (window.add_cover_fields) window.add_cover_fields(form);
    return form;
}

$("send-preview").addEventListener("click", async () => {
    show_send_error("");
    if (!files_input.files.length) { show_send_error("Choose one or more documents first."); files_input.focus(); return; }
    const key = files_key();
    set_busy("Preparing the pages…");
    try {
        const preview_form = files_form();
        preview_form.append("number", $("send-number").value.trim()); // the cover page shows it
        const p = await post("/api/previews", preview_form);
        preview = { id: p.id, files: key };
        const urls = p.page_urls || [];
        $("preview-summary").textContent = plural(p.pages ?? urls.length, "page", "pages") +
            " as they will be faxed.";
        $("preview-pages").replaceChildren(...urls.map((url, i) => el("li", {},
            el("a", { href: url, class: "thumb", target: "_blank", rel: "noopener",
                title: "Page " + (i + 1) + " at full size" },
                el("img", { src: url + "?w=" + thumb_width, loading: "lazy", width: thumb_width, height: 283,
                    alt: "Page " + (i + 1) })))));
        $("send-preview-box").hidden = false;
    } catch (e) {
        clear_preview();
        show_send_error(e.message);
    } finally {
        set_busy("");
    }
});

// This send's own id: sent again after a lost answer (the same form, not
// changed since), kivod answers with the job it made rather than a second
// one. A changed form or a send that got its answer takes a new id.
function new_submission_id() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}
let submission = new_submission_id();
send_form.addEventListener("input", () => { submission = new_submission_id(); });
send_form.addEventListener("change", () => { submission = new_submission_id(); });

send_form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    show_send_error("");
    const number = $("send-number").value.trim();
    if (!files_input.files.length && !preview) {
        show_send_error("Choose one or more documents to send."); files_input.focus(); return;
    }
    if (number === "") { show_send_error("Type the fax number to send to."); $("send-number").focus(); return; }
    // A preview made from the files still chosen is sent as prepared;
    // otherwise the files go up again.
    let form;
    if (preview && preview.files === files_key()) {
        form = new FormData();
        form.append("preview", preview.id);
        form.append("resolution", resolution_input.value);
    } else {
        form = files_form();
    }
    form.append("number", number);
    form.append("submission", submission);
    if (window.kivo_schedule_fields) window.kivo_schedule_fields(form);
    set_busy("Sending to kivod…");
    try {
        const job = await post("/api/jobs", form);
        submission = new_submission_id();
        send_form.reset();
        $("send-chosen").replaceChildren();
        clear_preview();
        load("jobs");
        location.hash = "#outbox/" + job.id;
    } catch (e) {
        show_send_error(e.message);
    } finally {
        set_busy("");
    }
});

// ---- log ----

// kivo.log's fields are separated by tabs; a line of these eleven fields
// is a row of the table, anything else fills a row whole.
const log_fields = ["Time", "Direction", "Port", "Peer", "Pages", "Seconds", "bit/s", "Resolution", "Status",
    "Result", "Files"];

function log_class(i) { return "f-" + log_fields[i].toLowerCase().replace("/", ""); }

function log_row(line) {
    // kivod shows the tabs between the fields as \x09 (kivo.log writes a tab
    // inside a value as \x09 too, so such a line has more fields and is
    // shown whole).
    const text = String(line);
    const fields = text.includes("\t") ? text.split("\t") : text.split("\\x09");
    if (fields.length !== log_fields.length)
        return el("tr", {}, el("td", { colspan: log_fields.length, text: printable(line) }));
    return el("tr", {}, ...fields.map((f, i) => {
        const text = i === 0 ? show_time(f) : printable(f);
        return el("td", { "data-label": log_fields[i], class: log_class(i),
            title: i === 0 ? printable(f) : null, text: text });
    }));
}

function render_log() {
    $("log-rows").replaceChildren(...model.log.map(log_row));
    $("log-table").hidden = model.log.length === 0;
    $("log-empty").hidden = model.log.length > 0;
}

// ---- signing out ----

const logout_button = $("logout");
logout_button.addEventListener("click", async () => {
    logout_button.disabled = true;
    // The session ends on the server; a session already ended goes to the
    // sign-in page all the same.
    try { await post("/logout"); } catch (_) { /* ended already */ }
    location.assign("/login");
});

// ---- start ----

$("user-name").textContent = user_name;
if (!is_admin) for (const li of document.querySelectorAll("[data-admin-only]")) li.remove();
route();
connect();
