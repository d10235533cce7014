"use strict";
// Sending later and by priority on the send form, a queued job's due time
// in the outbox, and "Resend" for an ended job, to the same or another
// number. Uses app.js's helpers (el, post, load, time_el, printable).

(function () {
    const form = document.getElementById("send-form");
    if (!form) return;

    // "Send at" and "Priority", above the form's error line.
    const at = el("input", { type: "datetime-local", id: "send-at", name: "at", step: "60",
        "aria-describedby": "send-at-help" });
    const priority = el("select", { id: "send-priority", name: "priority", "aria-describedby": "send-priority-help" });
    for (let p = 9; p >= 1; p--) {
        const label = p === 9 ? "9 (most urgent)" : p === 1 ? "1 (least urgent)" : String(p);
        priority.append(el("option", { value: String(p), text: label }));
    }
    priority.value = "5";
    // A reset form (after a send) is back at 5, whichever option was first.
    priority.querySelector('option[value="5"]').defaultSelected = true;
    const fields = [
        el("div", { class: "field" },
            el("label", { for: "send-at", text: "Send at" }), at,
            el("p", { class: "help", id: "send-at-help", text: "Empty: at once. Your local date and time." })),
        el("div", { class: "field" },
            el("label", { for: "send-priority", text: "Priority" }), priority,
            el("p", { class: "help", id: "send-priority-help",
                text: "Among faxes due at the same time, the more urgent is sent first." })),
    ];
    form.insertBefore(fields[0], document.getElementById("send-error"));
    form.insertBefore(fields[1], document.getElementById("send-error"));

    // The form's time as seconds since the epoch, read as the browser's
    // local time, so that kivod needs no time zone of the browser's.
    window.kivo_schedule_fields = function (data) {
        if (at.value) {
            const when = new Date(at.value).getTime();
            if (!Number.isNaN(when)) data.append("at", String(Math.floor(when / 1000)));
        }
        data.append("priority", priority.value);
    };

    // A queued job waiting for its time says when it is due.
    window.kivo_due_note = function (job) {
        if (job.state !== "queued" || !job.next_try) return null;
        const due = Date.parse(job.next_try);
        if (Number.isNaN(due) || due <= Date.now()) return null;
        return el("span", { class: "sub due" }, "due ", time_el(job.next_try));
    };

    // Every ended job may be sent again, delivered ones too, with the same
    // pages: to the number typed, or the same one when nothing is typed.
    const resend_states = new Set(["done", "failed", "cancelled"]);
    window.kivo_resend_action = function (job) {
        if (!resend_states.has(job.state)) return null;
        const label = "Resend job " + job.id;
        const b = el("button", { type: "button", class: "resend", text: "Resend", "aria-label": label });
        b.addEventListener("click", async () => {
            const number = window.prompt("Send job " + job.id + " again to which fax number?\n" +
                "Leave it as it is for " + printable(job.number) + ".", job.number);
            if (number === null) return;
            b.disabled = true;
            const note = document.getElementById("outbox-message");
            const data = new FormData();
            if (number.trim() !== job.number) data.append("number", number.trim());
            try {
                const made = await post("/api/jobs/" + encodeURIComponent(job.id) + "/resend", data);
                note.hidden = true;
                load("jobs");
                if (made.id) location.hash = "#outbox/" + made.id;
            } catch (e) {
                note.textContent = label + ": " + e.message;
                note.hidden = false;
                b.disabled = false;
            }
        });
        return b;
    };
})();
