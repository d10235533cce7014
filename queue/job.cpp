/*
 * Maps job states and call outcomes to the words that the store and people see, and back again,
 * and tells which states end a job. Each direction scans the same small table, so one table holds
 * both the names that are written and the names that are parsed.
 */
#include "queue/job.h"

#include <utility>

namespace kivo {

namespace {

constexpr std::pair<JobState, const char*> state_names[] = {
    {JobState::preparing, "preparing"}, {JobState::queued, "queued"}, {JobState::sending, "sending"},
    {JobState::waiting, "waiting"},     {JobState::done, "done"},     {JobState::failed, "failed"},
    {JobState::cancelled, "cancelled"},
};

constexpr std::pair<CallOutcome, const char*> outcome_names[] = {
    {CallOutcome::delivered, "delivered"},
    {CallOutcome::busy, "busy"},
    {CallOutcome::no_answer, "no-answer"},
    {CallOutcome::no_dial_tone, "no-dial-tone"},
    {CallOutcome::no_fax, "no-fax"},
    {CallOutcome::refused, "refused"},
    {CallOutcome::failed, "failed"},
    {CallOutcome::port_trouble, "port-trouble"},
    {CallOutcome::interrupted, "interrupted"},
    {CallOutcome::cancelled, "cancelled"},
};

// The scan is linear. A value that is not in the table yields "?" instead of failing, so a caller
// always gets a printable string.
template <typename T, std::size_t N>
const char* name_of(const std::pair<T, const char*> (&table)[N], T value) {
    for (const auto& [v, name] : table)
        if (v == value) return name;
    return "?";
}

// When no name matches, `value` is left untouched, so the caller's earlier value survives an
// unknown name; read_job's default state, queued, is one such value.
template <typename T, std::size_t N>
bool value_of(const std::pair<T, const char*> (&table)[N], const std::string& name, T& value) {
    for (const auto& [v, n] : table) {
        if (name != n) continue;
        value = v;
        return true;
    }
    return false;
}

}  // namespace

const char* job_state_name(JobState state) { return name_of(state_names, state); }
bool job_state_from_name(const std::string& name, JobState& state) { return value_of(state_names, name, state); }
const char* call_outcome_name(CallOutcome outcome) { return name_of(outcome_names, outcome); }
bool call_outcome_from_name(const std::string& name, CallOutcome& outcome) {
    return value_of(outcome_names, name, outcome);
}
bool job_state_final(JobState state) {
    return state == JobState::done || state == JobState::failed || state == JobState::cancelled;
}

}  // namespace kivo
