// Fields of a JSON object read with a check of their type and range: a
// message from another process is outside input, and a field of the wrong
// type is an error to answer, never an exception that ends the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kivo {

// Each reader leaves `out` as it was when the field is absent (or null)
// and `required` is false; otherwise false with `error` naming the field.
bool read_string_field(const nlohmann::json& object, const char* key, std::size_t max_bytes, bool required,
                       std::string& out, std::string& error);
bool read_bool_field(const nlohmann::json& object, const char* key, bool required, bool& out, std::string& error);
bool read_int_field(const nlohmann::json& object, const char* key, std::int64_t min, std::int64_t max, bool required,
                    std::int64_t& out, std::string& error);
// An array of at most `max_items` strings of at most `max_bytes` each.
bool read_strings_field(const nlohmann::json& object, const char* key, std::size_t max_items, std::size_t max_bytes,
                        bool required, std::vector<std::string>& out, std::string& error);

}  // namespace kivo
