#include "coding/mh_decoder.h"

#include <algorithm>
#include <cstring>

#include "coding/bit_order.h"
#include "coding/mh.h"

namespace kivo {
namespace {

constexpr std::uint16_t hunt_start = 0;
constexpr int hunt_nodes = 12;  // 0 to 11 zero bits in a row
constexpr std::uint16_t no_node = 0xFFFF;

enum Tree : std::uint8_t { white_tree, black_tree };

class GraphBuilder {
public:
    DecodeGraph graph;

    GraphBuilder() {
        for (int i = 0; i < hunt_nodes; ++i) add_node(node_inner, white_tree);
        graph.white_root = add_node(node_inner, white_tree);
        graph.black_root = add_node(node_inner, black_tree);
        add_tree(white_tree, mh_white_terminating, mh_white_makeup);
        add_tree(black_tree, mh_black_terminating, mh_black_makeup);
        link_hunt();
        close_gaps();
        link_completed_codes();
    }

private:
    std::vector<Tree> tree_after_;  // per node: the tree that decodes the next code

    std::uint16_t add_node(std::uint16_t value, Tree after) {
        graph.nodes.push_back(DecodeNode{{no_node, no_node}, value});
        tree_after_.push_back(after);
        return static_cast<std::uint16_t>(graph.nodes.size() - 1);
    }

    std::uint16_t root(Tree t) const { return t == white_tree ? graph.white_root : graph.black_root; }

    // Follows the code's bits from the tree's root, making inner nodes as
    // needed, and ends the path in a node completing the code.
    std::uint16_t insert(Tree t, MhCode code, std::uint16_t value, Tree after) {
        std::uint16_t at = root(t);
        for (int i = 0; i + 1 < code.bits; ++i) {
            const int bit = (code.code >> i) & 1;
            if (graph.nodes[at].next[bit] == no_node) {
                const std::uint16_t inner = add_node(node_inner, t);
                graph.nodes[at].next[bit] = inner;
            }
            at = graph.nodes[at].next[bit];
        }
        const std::uint16_t done = add_node(value, after);
        graph.nodes[at].next[(code.code >> (code.bits - 1)) & 1] = done;
        return done;
    }

    void add_tree(Tree t, const std::array<MhCode, 64>& terminating, const std::array<MhCode, 27>& makeup) {
        const Tree other = t == white_tree ? black_tree : white_tree;
        for (int run = 0; run < 64; ++run) insert(t, terminating[run], static_cast<std::uint16_t>(run), other);
        for (int i = 0; i < 27; ++i) insert(t, makeup[i], static_cast<std::uint16_t>(64 * (i + 1)), t);
        for (int i = 0; i < 13; ++i)
            insert(t, mh_extended_makeup[static_cast<std::size_t>(i)], static_cast<std::uint16_t>(1792 + 64 * i), t);
        insert(t, mh_eol_code, node_eol, white_tree);
        // Fill before an EOL: the node after eleven zeros keeps itself on
        // further zeros, so any number of them may precede the final one.
        std::uint16_t at = root(t);
        for (int i = 0; i < 11; ++i) at = graph.nodes[at].next[0];
        graph.nodes[at].next[0] = at;
    }

    // The hunt counts zeros; a one after eleven or more completes an EOL,
    // a one after fewer starts the count again.
    void link_hunt() {
        for (int i = 0; i < hunt_nodes; ++i) {
            DecodeNode& n = graph.nodes[static_cast<std::size_t>(i)];
            n.next[0] = static_cast<std::uint16_t>(std::min(i + 1, hunt_nodes - 1));
            n.next[1] = hunt_start;
        }
        std::uint16_t eol = graph.white_root;
        for (int i = 0; i < 12; ++i) eol = graph.nodes[eol].next[(mh_eol_code.code >> i) & 1];
        graph.nodes[hunt_nodes - 1].next[1] = eol;
    }

    // In both trees 8, 9 or 10 zeros followed by a one is no code: the walk
    // goes back to the EOL hunt to find the next line.
    void close_gaps() {
        for (std::size_t i = hunt_nodes; i < graph.nodes.size(); ++i) {
            DecodeNode& n = graph.nodes[i];
            if (n.value != node_inner) continue;
            for (std::uint16_t& next : n.next)
                if (next == no_node) {
                    next = hunt_start;
                    ++graph.invalid_codes;
                }
        }
    }

    void link_completed_codes() {
        for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
            DecodeNode& n = graph.nodes[i];
            if (n.value == node_inner) continue;
            const DecodeNode& r = graph.nodes[root(tree_after_[i])];
            n.next[0] = r.next[0];
            n.next[1] = r.next[1];
        }
    }
};

// A line whose sum went past 1728 can no longer be kept; holding the sum
// just above keeps long lines of huge runs from wrapping it back to 1728.
constexpr int spoiled_sum = scan_line_dots + 1;
// Past the line's end: a black run from here is never drawn.
constexpr int beyond_line = scan_line_dots + 2;

void draw_black(MhDecoder& d, int n) {
    if (d.dot_pos + n > scan_line_dots) {
        d.dot_pos = beyond_line;
        return;
    }
    if (n == 0) return;
    const int first = d.dot_pos;
    const int last = first + n - 1;
    d.dot_pos = first + n;
    const auto head = static_cast<std::uint8_t>(0xFFu >> (first & 7));
    const auto tail = static_cast<std::uint8_t>(0xFF00u >> ((last & 7) + 1));
    std::uint8_t* line = d.scan_line.data();
    if (first >> 3 == last >> 3) {
        line[first >> 3] |= static_cast<std::uint8_t>(head & tail);
        return;
    }
    line[first >> 3] |= head;
    std::memset(line + (first >> 3) + 1, 0xFF, static_cast<std::size_t>((last >> 3) - (first >> 3) - 1));
    line[last >> 3] |= tail;
}

void add_run(MhDecoder& d, int n) {
    d.line_sum = std::min(d.line_sum + n, spoiled_sum);
    // The run list holds one line's codes; a line needing more (only long
    // chains of zero-length runs can) is dropped like any other bad line.
    // Runs are counted in both output formats so that both keep the same lines.
    if (d.run_count == run_list_size) {
        d.line_sum = spoiled_sum;
    } else {
        if (d.keep_runs) d.run_list[d.run_count] = static_cast<std::uint16_t>(n | (d.black ? run_list_black : 0));
        ++d.run_count;
    }
    if (!d.keep_runs) {
        if (d.black)
            draw_black(d, n);
        else
            d.dot_pos = std::min(d.dot_pos + n, beyond_line);
    }
    if (n < 64) d.black = !d.black;  // a terminating code ends the run
}

// Ends the current line at an EOL. Returns true at the end of the page.
bool end_line(MhDecoder& d, LineSink& sink) {
    d.black = false;
    d.dot_pos = 0;
    if (d.line_sum == scan_line_dots) {
        sink.accept_line(d);
        ++d.good_lines;
        d.empty_eols = 0;
        d.bad_run = 0;
    } else if (d.line_sum == 0) {
        // The fifth empty line in a row is the end of the page (the return
        // to control after the last line is six EOLs).
        if (++d.empty_eols > 4) return true;
    } else {
        d.empty_eols = 0;
        ++d.dropped_lines;
        d.longest_bad_run = std::max(d.longest_bad_run, ++d.bad_run);
    }
    d.run_count = 0;
    d.line_sum = 0;
    if (!d.keep_runs) d.scan_line.fill(0);
    return false;
}

}  // namespace

const DecodeGraph& decode_graph() {
    static const DecodeGraph graph = GraphBuilder().graph;
    return graph;
}

void mh_decode_start(MhDecoder& d) {
    d.scan_line.fill(0);
    d.run_count = 0;
    d.good_lines = 0;
    d.dropped_lines = 0;
    d.bad_run = 0;
    d.longest_bad_run = 0;
    d.dot_pos = 0;
    d.line_sum = 0;
    d.empty_eols = 0;
    d.black = false;
    d.node = hunt_start;
}

bool mh_decode_bytes(MhDecoder& d, const std::uint8_t* data, std::size_t size, LineSink& sink) {
    const DecodeNode* graph = decode_graph().nodes.data();
    std::uint16_t node = d.node;
    for (std::size_t i = 0; i < size; ++i) {
        unsigned byte = d.reverse_bits ? bit_reverse_table[data[i]] : data[i];
        for (int bit = 0; bit < 8; ++bit, byte >>= 1) {
            node = graph[node].next[byte & 1u];
            const std::uint16_t value = graph[node].value;
            if (value == node_inner) continue;
            if (value != node_eol) {
                add_run(d, value);
            } else if (end_line(d, sink)) {
                d.node = node;
                return true;
            }
        }
    }
    d.node = node;
    return false;
}

void mh_decode_page(MhDecoder& d, std::FILE* raw, LineSink& sink) {
    mh_decode_start(d);
    std::uint8_t buffer[8192];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, raw)) > 0)
        if (mh_decode_bytes(d, buffer, got, sink)) return;
}

void mh_line_dots(const MhDecoder& d, std::uint8_t* line) {
    if (!d.keep_runs) {
        std::copy(d.scan_line.begin(), d.scan_line.end(), line);
        return;
    }
    std::fill_n(line, scan_line_bytes, 0);
    int pos = 0;
    for (int i = 0; i < d.run_count && pos < scan_line_dots; ++i) {
        const int length = d.run_list[static_cast<std::size_t>(i)] & run_list_length;
        const bool black = (d.run_list[static_cast<std::size_t>(i)] & run_list_black) != 0;
        const int end = std::min(pos + length, scan_line_dots);
        if (black)
            for (int x = pos; x < end; ++x) line[x / 8] = static_cast<std::uint8_t>(line[x / 8] | (0x80 >> (x % 8)));
        pos = end;
    }
}

}  // namespace kivo
