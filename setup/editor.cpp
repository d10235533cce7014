#include "setup/editor.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "modem/modem.h"
#include "modem/serial.h"
#include "platform/console.h"
#include "setup/modem_check.h"
#include "setup/screen.h"

namespace kivo::setup {

namespace {

constexpr int key_escape = 27;
constexpr int key_enter = 13;
constexpr int key_backspace = 8;
constexpr int extended_key = 256;
constexpr int prompt_width = 70;      // the prompt rows as far as the frame reaches
constexpr int menu_clear_width = 48;  // the two menu lines
constexpr int key_clear_width = 20;   // "Enter a key: " and the key
constexpr int result_clear_width = 50;
constexpr std::size_t phone_max = 20;
constexpr std::uint16_t ok_ticks = 400;          // OK to the tested string (2.75 s)
constexpr std::int16_t before_string_10ms = 20;  // after the reset, before the string
constexpr std::int16_t show_success_10ms = 200;  // the success message stays 2 s

// Asks `question` at the cursor and reads the answer.
int ask(std::string_view question, std::string& answer) {
    console_write_glyphs(question);
    return line_edit(answer);
}

bool given(int result, const std::string& answer) { return result == answer_entered && !answer.empty(); }

// Takes a typed number into `field` when it lies in [low, high]; an empty
// answer or ESC changes nothing.
void take_number(int result, const std::string& answer, int low, int high, std::int16_t& field) {
    if (!given(result, answer)) return;
    const int value = answer_number(answer);
    if (value >= low && value <= high) field = static_cast<std::int16_t>(value);
}

void ask_number(std::string_view question, int low, int high, std::int16_t& field) {
    std::string answer;
    const int result = ask(question, answer);
    take_number(result, answer, low, high, field);
}

char first_upper(const std::string& answer) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(answer[0])));
}

void set_comm_port(FaxConfig& cfg) {
    ask_number("0.Comm Port [1-8]: ", 1, 8, cfg.comm_port);
    show_port(cfg);
}

void set_phone_line(FaxConfig& cfg) {
    std::string answer;
    if (!given(ask("1.Phone Line [T]ouch tone/[P]ulse dial: ", answer), answer)) return;
    cfg.pulse_dial = first_upper(answer) == 'P' ? 1 : 0;
    show_phone_line(cfg);
}

// The question is asked again after each string the modem refused; ESC or
// an empty answer leaves the old string.
void set_init_string(ModemSession& m, FaxConfig& cfg) {
    bool refused = false;
    while (true) {
        std::string answer;
        const std::string current(cfg.init_string, strnlen(cfg.init_string, sizeof cfg.init_string));
        if (!given(ask("2.Init String [" + current + "]: ", answer), answer)) break;
        if (test_init_string(m, cfg, answer)) return;
        refused = true;
        clear_columns(question_row, prompt_col, prompt_width);
    }
    // The reason a test failed may be longer than the menu line that
    // follows on its row.
    if (refused) clear_columns(result_row, prompt_col, prompt_width);
}

void set_delay(FaxConfig& cfg) {
    std::string answer;
    if (!given(ask("3.Pause before start of fax?[Yes/No]: ", answer), answer)) return;
    if (first_upper(answer) == 'N') cfg.no_delay = 1;
    if (first_upper(answer) == 'Y') cfg.no_delay = 0;
    show_delay(cfg);
}

void set_local_id(FaxConfig& cfg) {
    std::string answer;
    if (!given(ask("4.Local Phone Number: ", answer), answer)) return;
    const std::size_t n = std::min(answer.size(), phone_max);
    std::memcpy(cfg.phone_number, answer.data(), n);
    cfg.phone_number[n] = '\0';
    show_local_id(cfg);
}

void set_dial_repeat(FaxConfig& cfg) {
    std::string answer;
    const int result = ask("5.Dial Repeat Time [" + std::to_string(cfg.dial_repeat_times) + "]: ", answer);
    if (!given(result, answer)) return;
    take_number(result, answer, 1, 99, cfg.dial_repeat_times);
    show_dial_repeat(cfg);
}

void set_font(FaxConfig& cfg) {
    std::string answer;
    if (given(ask("6.Font size 16/24: ", answer), answer)) {
        if (answer[0] == '2') cfg.font_size = 24;
        if (answer[0] == '1') cfg.font_size = 16;
    }
    show_font(cfg);
    show_page_counts(cfg);
}

void set_char_space(FaxConfig& cfg) {
    ask_number("7.Character space (in dots): ", 1, 999, cfg.ascii_space);
    show_char_space(cfg);
    show_page_counts(cfg);
}

void set_line_space(FaxConfig& cfg) {
    ask_number("8.Line space (in dots): ", 1, 999, cfg.line_space);
    show_line_space(cfg);
    show_page_counts(cfg);
}

// Asks the second question of a pair. The whole question row is cleared
// first: a long first answer would otherwise stay beside the second.
int ask_second(std::string_view question, std::string& answer) {
    clear_columns(question_row, prompt_col, prompt_width);
    return ask(question, answer);
}

void set_document_area(FaxConfig& cfg) {
    std::string answer;
    int result = ask("Document Width (in 1/100 Inches): ", answer);
    take_number(result, answer, 1, 999, cfg.doc_width);
    if (result == answer_entered) {
        show_width(cfg);
        show_page_counts(cfg);
    }
    result = ask_second("Document Height (in 1/100 Inches): ", answer);
    take_number(result, answer, 1, 999, cfg.doc_height);
    if (result == answer_entered) {
        show_height(cfg);
        show_page_counts(cfg);
    }
}

void set_margins(FaxConfig& cfg) {
    std::string answer;
    int result = ask("Left Margin (in 1/100 Inches): ", answer);
    take_number(result, answer, 0, 747, cfg.margin_left);
    if (result == answer_entered) show_margin_left(cfg);
    result = ask_second("Top Margin (in 1/100 Inches): ", answer);
    take_number(result, answer, 0, 999, cfg.margin_top);
    if (result == answer_entered) show_margin_top(cfg);
}

void set_wait_time(FaxConfig& cfg) {
    ask_number("Wait For Connection Time (in seconds): ", 15, 255, cfg.wait_time);
    show_wait_time(cfg);
}

void set_title_line(FaxConfig& cfg) {
    ask_number("Title Line Setting (0-7): ", 0, 7, cfg.top_line);
    show_title_line(cfg);
}

// True when the file was written. The writer's message on failure goes to
// the detection row above the table, where the menu does not overwrite it;
// the table is drawn again in case a long path ran into it.
// A user's file is saved into ~/.config/kivo, made when missing.
bool save(const FaxConfig& cfg, const SavePlace& place) {
    static constexpr std::string_view saving = "Saving configuration file...";
    write_at(question_row, prompt_col, saving);
    clear_columns(detect_row, 0, screen_cols);
    console_set_cursor(detect_row, 0);
    config_make_parent(place.path);
    if (config_save_to(cfg, place.path) == 1) {
        console_set_cursor(question_row, prompt_col + static_cast<int>(saving.size()));
        console_write("Saved\n\n");
        // Below the last message, where a long path has room to wrap.
        if (!place.not_writable.empty())
            console_write(place.not_writable + " is not writable:\nsaved to " + place.path + "\n");
        return true;
    }
    draw_table();
    show_all(cfg);
    return false;
}

void act(Editor& e, int key) {
    FaxConfig& cfg = e.cfg;
    switch (key) {
    case '0': set_comm_port(cfg); break;
    case '1': set_phone_line(cfg); break;
    case '2': set_init_string(e.modem, cfg); break;
    case '3': set_delay(cfg); break;
    case '4': set_local_id(cfg); break;
    case '5': set_dial_repeat(cfg); break;
    case '6': set_font(cfg); break;
    case '7': set_char_space(cfg); break;
    case '8': set_line_space(cfg); break;
    case '9': set_document_area(cfg); break;
    case 'a':
    case 'A': set_margins(cfg); break;
    case 'b':
    case 'B': set_wait_time(cfg); break;
    case 'c':
    case 'C': set_title_line(cfg); break;
    default: break;  // other keys, function keys included, do nothing
    }
}

void show_menu() {
    write_at(question_row, prompt_col, "Enter 0-9,a-c to change corresponding items");
    write_at(result_row, prompt_col, "Enter s to save and quit. ESC key to abort");
    write_at(key_row, prompt_col, "Enter a key: ");
}

}  // namespace

int read_key() {
    const int key = console_read_key();
    if (key != 0) return key;
    const int scan = console_read_key();
    return scan == key_end_of_input ? key_end_of_input : scan + extended_key;
}

int line_edit(std::string& answer) {
    answer.clear();
    while (true) {
        const int key = read_key();
        if (key == key_escape || key == key_end_of_input) return answer_cancelled;
        if (key == key_enter) return answer_entered;
        if (key == key_backspace) {
            if (!answer.empty()) {
                answer.pop_back();
                console_write("\b \b");
            }
            continue;
        }
        if (key < 32 || key >= 127) continue;
        if (answer.size() < answer_max) {
            answer.push_back(static_cast<char>(key));
            console_put_char(static_cast<char>(key));
        }
    }
}

int answer_number(const std::string& answer) {
    std::size_t i = 0;
    while (i < answer.size() && (answer[i] == ' ' || answer[i] == '\t')) ++i;
    bool negative = false;
    if (i < answer.size() && (answer[i] == '+' || answer[i] == '-')) negative = answer[i++] == '-';
    // Saturated, so that a long row of digits never wraps into a range.
    long value = 0;
    for (; i < answer.size() && std::isdigit(static_cast<unsigned char>(answer[i])); ++i)
        value = std::min(value * 10 + (answer[i] - '0'), 100000L);
    return static_cast<int>(negative ? -value : value);
}

bool test_init_string(ModemSession& m, FaxConfig& cfg, const std::string& typed) {
    clear_columns(question_row, prompt_col, prompt_width);
    clear_columns(result_row, prompt_col, prompt_width);
    write_at(result_row, prompt_col, "Testing the Init String");
    if (!line_bring_up(m, cfg.comm_port)) {
        line_release(m);
        clear_columns(result_row, prompt_col, prompt_width);
        write_at(result_row, prompt_col, serial_open_error(m.port).substr(0, prompt_width));
        return false;
    }
    modem_reset_check(m, false);  // only the answer to the string decides
    delay_10ms(m, before_string_10ms);
    modem_send_command(m, typed.c_str());
    modem_send_command(m, "\r");
    if (modem_wait_reply(m, 2, "OK", ok_ticks) != reply_ok) {
        write_at(result_row, prompt_col, "Init String invalid. Try AT&F&C1&D2");
        line_release(m);
        return false;
    }
    std::memcpy(cfg.init_string, typed.data(), std::min(typed.size(), sizeof cfg.init_string - 1));
    cfg.init_string[std::min(typed.size(), sizeof cfg.init_string - 1)] = '\0';
    show_init_string(cfg);
    write_at(result_row, prompt_col, "Init String test successful.");
    delay_10ms(m, show_success_10ms);
    clear_columns(question_row, prompt_col, result_clear_width);
    clear_columns(result_row, prompt_col, result_clear_width);
    line_release(m);
    return true;
}

EditorEnd run_menu(Editor& e) {
    while (true) {
        show_menu();
        const int key = read_key();
        clear_columns(question_row, prompt_col, menu_clear_width);
        clear_columns(result_row, prompt_col, menu_clear_width);
        clear_columns(key_row, prompt_col, key_clear_width);
        console_set_cursor(question_row, prompt_col);
        if (key == key_escape || key == key_end_of_input) {
            console_write("Configuration file not saved\n\n");
            return EditorEnd::not_saved;
        }
        if ((key == 's' || key == 'S') && save(e.cfg, e.place)) return EditorEnd::saved;
        act(e, key);
        clear_columns(question_row, prompt_col, prompt_width);
    }
}

}  // namespace kivo::setup
