"use strict";
// The outbox's link to an ended job's proof of sending (a transmission
// report and the pages as sent, as one PDF), shown once kivod made it.

function proof_link(job) {
    if (typeof job.proof_url !== "string" || !job.proof_url.startsWith("/api/jobs/")) return null;
    const a = document.createElement("a");
    a.className = "proof";
    a.href = job.proof_url;
    a.target = "_blank";
    a.rel = "noopener";
    a.textContent = "Proof";
    a.setAttribute("aria-label", "Proof of sending of job " + job.id);
    return a;
}
