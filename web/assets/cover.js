// The send form's cover page: the box shows the fields To, Company,
// Regarding and Comments; when ticked they go with the documents (and with
// a preview, whose page 1 is then the cover). A preview made before a
// field changed no longer shows what would be sent: it is dropped.
"use strict";

(() => {
    const box = document.getElementById("send-cover");
    const fields = document.getElementById("send-cover-fields");
    const inputs = ["to", "company", "regarding", "comments"].map((n) => document.getElementById("send-cover-" + n));
    const number = document.getElementById("send-number");
    if (!box || !fields) return;

    const show = () => { fields.hidden = !box.checked; };
    const changed = () => { if (typeof clear_preview === "function") clear_preview(); };

    box.addEventListener("change", () => { show(); changed(); });
    for (const input of inputs) input.addEventListener("input", changed);
    // The form's reset clears the box after this event: shown as it is then.
    document.getElementById("send-form").addEventListener("reset", () => setTimeout(show, 0));

    // What a preview was made from, as far as the cover goes: the number is
    // on the cover page too.
    window.cover_key = () => box.checked ? JSON.stringify(inputs.map((i) => i.value).concat(number.value.trim())) : "";
    window.add_cover_fields = (form) => {
        if (!box.checked) return;
        form.append("cover", "1");
        for (const input of inputs) form.append(input.name, input.value);
    };
    show();
})();
