/*
 * Reads one field each from a JSON object, checking its type and bound before anything is written
 * to `out`. Every reader goes through field(), which tells apart a non-object, an absent or null
 * key, and a present one. Each reader clears `error` first, so after field() returns nullptr,
 * `error.empty()` is true only for an optional key that is absent. A missing required key or a
 * non-object gives false. A wrong type, too long a text or a value out of range gives false with a
 * one-line message that starts with the key.
 */
#include "service/json_fields.h"

namespace kivo {

using nlohmann::json;

namespace {

// The field, or nullptr when absent or null (an error when required).
const json* field(const json& object, const char* key, bool required, std::string& error) {
    // A non-object fails even an optional read, so a request that is not an object is never read
    // as all defaults.
    if (!object.is_object()) {
        error = "not a JSON object";
        return nullptr;
    }
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        if (required) error = std::string(key) + ": missing";
        return nullptr;
    }
    return &*it;
}

bool wrong(const char* key, const char* what, std::string& error) {
    error = std::string(key) + ": not " + what;
    return false;
}

}  // namespace

bool read_string_field(const json& object, const char* key, std::size_t max_bytes, bool required, std::string& out,
                       std::string& error) {
    error.clear();
    const json* f = field(object, key, required, error);
    // `error` was cleared above, so it is still empty here only when field() found an optional key
    // absent.
    if (f == nullptr) return error.empty();
    if (!f->is_string()) return wrong(key, "text", error);
    const std::string& s = f->get_ref<const std::string&>();
    if (s.size() > max_bytes) {
        error = std::string(key) + ": longer than " + std::to_string(max_bytes) + " bytes";
        return false;
    }
    out = s;
    return true;
}

bool read_bool_field(const json& object, const char* key, bool required, bool& out, std::string& error) {
    error.clear();
    const json* f = field(object, key, required, error);
    if (f == nullptr) return error.empty();
    if (!f->is_boolean()) return wrong(key, "true or false", error);
    out = f->get<bool>();
    return true;
}

bool read_int_field(const json& object, const char* key, std::int64_t min, std::int64_t max, bool required,
                    std::int64_t& out, std::string& error) {
    error.clear();
    const json* f = field(object, key, required, error);
    if (f == nullptr) return error.empty();
    std::int64_t v = 0;
    // An unsigned value is compared before the cast: 2^63 would turn negative in a plain cast and
    // could then pass a negative min.
    if (f->is_number_unsigned()) {
        const std::uint64_t u = f->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(max)) return wrong(key, "in range", error);
        v = static_cast<std::int64_t>(u);
    } else if (f->is_number_integer()) {
        // A number with a fraction or exponent (1.0, 1e3) falls to the else branch and is refused.
        v = f->get<std::int64_t>();
    } else {
        return wrong(key, "a whole number", error);
    }
    // With min 1 and max 100, a value of 0 gives "limit: not from 1 to 100".
    if (v < min || v > max) {
        error = std::string(key) + ": not from " + std::to_string(min) + " to " + std::to_string(max);
        return false;
    }
    out = v;
    return true;
}

bool read_strings_field(const json& object, const char* key, std::size_t max_items, std::size_t max_bytes,
                        bool required, std::vector<std::string>& out, std::string& error) {
    error.clear();
    const json* f = field(object, key, required, error);
    if (f == nullptr) return error.empty();
    if (!f->is_array()) return wrong(key, "a list", error);
    if (f->size() > max_items) {
        error = std::string(key) + ": more than " + std::to_string(max_items) + " items";
        return false;
    }
    // Items are gathered in a local vector, so `out` changes only when every item passes; a bad
    // item leaves it as it was.
    std::vector<std::string> items;
    for (const json& item : *f) {
        if (!item.is_string()) return wrong(key, "a list of text", error);
        const std::string& s = item.get_ref<const std::string&>();
        if (s.size() > max_bytes) {
            error = std::string(key) + ": an item longer than " + std::to_string(max_bytes) + " bytes";
            return false;
        }
        items.push_back(s);
    }
    out = std::move(items);
    return true;
}

}  // namespace kivo
