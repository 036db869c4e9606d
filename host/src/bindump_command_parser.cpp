// Parser of backup command texts (see bindump_command_parser.hpp).
//
// The grammar follows the generic options of the server's own replication
// commands: an option is a name with an optional value, the value a quoted
// string ('' doubles a quote), a number or a bare word.  Names may contain
// hyphens ("perm-slot"); bare names are folded to lower case, double-quoted
// ones are kept as written.
#include "host/bindump_command_parser.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace crv::host {

namespace {

// A forward-only scanner over one command text. Callers look at the next character with peek() to
// pick the reader that fits, and that reader moves pos_ past what it accepts. After a reader
// returns false the position is not restored, so the parse has to be given up.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    void skip_space() {
        // The cast matters: the ctype functions are undefined for negative char values, which
        // bytes above 127 can be.
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
    }
    bool at_end() const { return pos_ >= text_.size(); }
    // Yields NUL at the end, so character tests simply fail there without a bounds check of their
    // own.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    // Skips leading space even when c does not follow; only a matching character is consumed.
    bool take(char c) {
        skip_space();
        if (peek() != c)
            return false;
        ++pos_;
        return true;
    }

    static bool word_start(char c) {
        return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
    }
    // Digits and hyphens count only after the first character, so "perm-slot" is one word while
    // "-5" goes to number().
    static bool word_char(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    }

    // A bare word (folded to lower case) or a double-quoted identifier.
    bool name(std::string &out) {
        skip_space();
        out.clear();
        if (peek() == '"') {
            ++pos_;
            for (;;) {
                if (at_end())
                    return false;
                char c = text_[pos_++];
                if (c == '"') {
                    // A doubled quote stands for one: "a""b" gives a"b. A lone quote ends the
                    // name, and an empty name is refused.
                    if (peek() != '"')
                        return !out.empty();
                    ++pos_;
                }
                out.push_back(c);
            }
        }
        if (!word_start(peek()))
            return false;
        while (!at_end() && word_char(peek()))
            out.push_back(
                static_cast<char>(std::tolower(static_cast<unsigned char>(text_[pos_++]))));
        return true;
    }

    // Must be entered with peek() on the opening quote. Unlike a quoted name, an empty string is
    // accepted.
    bool quoted(std::string &out) {
        out.clear();
        ++pos_;  // opening quote
        for (;;) {
            if (at_end())
                return false;
            char c = text_[pos_++];
            if (c == '\'') {
                if (peek() != '\'')
                    return true;
                ++pos_;
            }
            out.push_back(c);
        }
    }

    // Needs at least one digit, so "-" or "." alone fails. ".5" passes with integral false.
    bool number(std::string &out, bool &integral) {
        out.clear();
        integral = true;
        if (peek() == '-' || peek() == '+')
            out.push_back(text_[pos_++]);
        size_t digits = 0;
        while (!at_end() && (std::isdigit(static_cast<unsigned char>(peek())) || peek() == '.')) {
            if (peek() == '.')
                integral = false;
            else
                ++digits;
            out.push_back(text_[pos_++]);
        }
        if (digits == 0)
            return false;
        if (integral) {
            errno = 0;
            long long v = std::strtoll(out.c_str(), nullptr, 10);
            // 2147483647 stays integral, 2147483648 does not. parse_into_list relies on this, as
            // it hands Integer texts to pg_strtoint32, which raises an error out of range.
            if (errno != 0 || v < INT_MIN || v > INT_MAX)
                integral = false;  // too wide for an integer node: kept as a number
        }
        return true;
    }

private:
    // Not owned: the text must outlive the cursor.
    std::string_view text_;
    size_t pos_ = 0;
};

// The first character after the name decides the kind of value.
bool parse_option(Cursor &cur, ReplOption &opt, std::string &error) {
    if (!cur.name(opt.name)) {
        error = "option name expected";
        return false;
    }
    cur.skip_space();
    char c = cur.peek();
    if (c == '\'') {
        opt.kind = ReplOption::Kind::String;
        if (!cur.quoted(opt.value)) {
            error = "unterminated quoted string";
            return false;
        }
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
        bool integral = true;
        if (!cur.number(opt.value, integral)) {
            error = "number expected";
            return false;
        }
        opt.kind = integral ? ReplOption::Kind::Integer : ReplOption::Kind::Number;
    } else if (Cursor::word_start(c) || c == '"') {
        opt.kind = ReplOption::Kind::String;
        cur.name(opt.value);
    } else {
        // Nothing is consumed here, so the caller's check for "," or ")" judges the character: in
        // "(fast, label 'x')" fast has no value.
        opt.kind = ReplOption::Kind::None;
    }
    return true;
}

// The end of a command: an optional ";" and nothing else.
bool at_command_end(Cursor &cur, std::string &error) {
    cur.take(';');
    cur.skip_space();
    if (!cur.at_end()) {
        error = "unexpected text after the command";
        return false;
    }
    return true;
}

}  // namespace

// On failure out may hold the name and options read so far; use it only after true.
bool parse_repl_command(std::string_view text, ReplCommand &out, std::string &error) noexcept {
    try {
        out = ReplCommand{};
        Cursor cur(text);
        cur.skip_space();
        // An empty command succeeds with an empty name, which run_command answers with an
        // empty-query response.
        if (cur.at_end() || cur.peek() == ';')
            return at_command_end(cur, error);
        // Testing word_start first refuses a double-quoted command name, which name() alone would
        // accept.
        if (!Cursor::word_start(cur.peek()) || !cur.name(out.name)) {
            error = "command name expected";
            return false;
        }
        if (cur.take('(')) {
            // "()" is a valid empty list, but "(a,)" fails because every comma must be followed by
            // an option.
            if (!cur.take(')')) {
                do {
                    ReplOption opt;
                    if (!parse_option(cur, opt, error))
                        return false;
                    out.options.push_back(std::move(opt));
                } while (cur.take(','));
                if (!cur.take(')')) {
                    error = "\",\" or \")\" expected";
                    return false;
                }
            }
        }
        return at_command_end(cur, error);
    } catch (...) {
        error = "out of memory";
        return false;
    }
}

}  // namespace crv::host
