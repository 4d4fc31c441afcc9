// The check of a buffer's format string against the one element type a typed view accepts.
//
// The format is read left to right in the buffer protocol's struct syntax. Only a little-endian
// machine is supported, so the byte-order prefixes only choose between native and standard
// sizes. The first complaint met while reading decides the message.
#include "format_check.hpp"

#include "messages.hpp"

#include <cstdint>

namespace cw {
namespace {

struct ElementInfo {
    const char* name;
    std::size_t size;
    bool complex;
};

constexpr ElementInfo info_of(Element element) noexcept {
    switch (element) {
    case Element::Double: return {"double", 8, false};
    case Element::Float: return {"float", 4, false};
    case Element::ComplexDouble: return {"double complex", 16, true};
    case Element::ComplexFloat: return {"float complex", 8, true};
    }
    return {"", 0, false};
}

// One item of the format: what it is called in messages and, for floating-point codes, its
// kind and size in bytes.
struct Item {
    const char* description;
    bool floating = false;
    bool complex = false;
    std::size_t size = 0;
};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Multiplicities only matter as "none, one, more": saturate instead of overflowing.
std::size_t saturating_mul(std::size_t a, std::size_t b) noexcept {
    if (a != 0 && b > SIZE_MAX / a) return SIZE_MAX;
    return a * b;
}

const char* describe_code(char code) noexcept {
    switch (code) {
    case '?': return "'bool'";
    case 'c': return "'char'";
    case 'b': return "'signed char'";
    case 'B': return "'unsigned char'";
    case 'h': return "'short'";
    case 'H': return "'unsigned short'";
    case 'i': return "'int'";
    case 'I': return "'unsigned int'";
    case 'l': return "'long'";
    case 'L': return "'unsigned long'";
    case 'q': return "'long long'";
    case 'Q': return "'unsigned long long'";
    case 'f': return "'float'";
    case 'd': return "'double'";
    case 'g': return "'long double'";
    case 'O': return "Python object";
    case 'P': return "a pointer";
    case 's':
    case 'p': return "a string";
    default: return nullptr;
    }
}

const char* describe_complex(char code) noexcept {
    switch (code) {
    case 'f': return "'complex float'";
    case 'd': return "'complex double'";
    case 'g': return "'complex long double'";
    default: return nullptr;
    }
}

bool fail_char(const char* message, char c) {
    PyErr_Format(PyExc_ValueError, message, static_cast<int>(static_cast<unsigned char>(c)));
    return false;
}

int read_error(const char* message, char c) {
    fail_char(message, c);
    return -1;
}

class FormatReader {
public:
    explicit FormatReader(const char* format, bool standard = false, int depth = 0) noexcept
        : p_(format), standard_(standard), depth_(depth) {}

    // Reads up to and including the next item. Returns 1 with the item and its multiplicity,
    // 0 at the end of the format (inside a struct: at its closing brace), -1 with a ValueError.
    int next(Item* item, std::size_t* count, bool in_struct) {
        std::size_t n = 1;
        for (;;) {
            const char c = *p_;
            switch (c) {
            case '\0':
                if (in_struct) return read_error(msg::format_unexpected_end, '}');
                return 0;
            case '}':
                if (!in_struct) return read_error(msg::unknown_format_char, c);
                ++p_;
                return 0;
            case '@':
            case '^':
                standard_ = false;
                ++p_;
                continue;
            case '=':
            case '<':
                standard_ = true;
                ++p_;
                continue;
            case '>':
            case '!':
                PyErr_SetString(PyExc_ValueError, msg::big_endian);
                return -1;
            case ':':
                if (!skip_field_name()) return -1;
                continue;
            case '(': {
                std::size_t items = 1;
                if (!read_shape(&items)) return -1;
                n = saturating_mul(n, items);
                continue;
            }
            case 'x':
                // Pad bytes are no item; their bytes show up in the item size check.
                ++p_;
                n = 1;
                continue;
            case 'T':
                if (!read_struct()) return -1;
                *item = Item{"a struct"};
                *count = n;
                return 1;
            case 'Z':
                return read_complex(item, count, n) ? 1 : -1;
            default:
                break;
            }
            if (is_blank(c)) {
                ++p_;
                continue;
            }
            if (is_digit(c)) {
                n = saturating_mul(n, read_number());
                continue;
            }
            const char* description = describe_code(c);
            if (!description) return read_error(msg::unknown_format_char, c);
            if (c == 'g' && standard_) {
                PyErr_SetString(PyExc_ValueError, msg::no_standard_long_double);
                return -1;
            }
            ++p_;
            *item = Item{description};
            if (c == 'f' || c == 'd' || c == 'g') {
                item->floating = true;
                item->size = real_size(c);
            }
            // A count before s or p is the length of one string, not a repeat.
            *count = (c == 's' || c == 'p') ? 1 : n;
            return 1;
        }
    }

private:
    std::size_t real_size(char code) const noexcept {
        switch (code) {
        case 'f': return 4;
        case 'd': return 8;
        default: return standard_ ? 0 : sizeof(long double);
        }
    }

    std::size_t read_number() noexcept {
        std::size_t value = 0;
        while (is_digit(*p_)) {
            value = saturating_mul(value, 10);
            const std::size_t digit = static_cast<std::size_t>(*p_ - '0');
            value = value > SIZE_MAX - digit ? SIZE_MAX : value + digit;
            ++p_;
        }
        return value;
    }

    bool skip_field_name() {
        const char* q = p_ + 1;
        while (*q && *q != ':') ++q;
        if (!*q) return fail_char(msg::format_unexpected_end, ':');
        p_ = q + 1;
        return true;
    }

    // "(n1,n2,...)": *items becomes the product of the extents.
    bool read_shape(std::size_t* items) {
        ++p_;
        for (;;) {
            while (is_blank(*p_)) ++p_;
            if (*p_ == '\0') return fail_char(msg::format_unexpected_end, ')');
            if (!is_digit(*p_)) return fail_char(msg::format_shape_number, *p_);
            *items = saturating_mul(*items, read_number());
            while (is_blank(*p_)) ++p_;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == ')') {
                ++p_;
                return true;
            }
            if (*p_ == '\0') return fail_char(msg::format_unexpected_end, ')');
            return fail_char(msg::format_shape_separator, *p_);
        }
    }

    // "T{...}": the members are read, so that a malformed or unsupported member is reported,
    // but a struct is never a single floating-point item.
    bool read_struct() {
        ++p_;
        while (is_blank(*p_)) ++p_;
        if (*p_ == '\0') return fail_char(msg::format_unexpected_end, '{');
        if (*p_ != '{') return fail_char(msg::format_struct_brace, *p_);
        // Members are read by recursion: a bound on the nesting keeps a hostile format from
        // exhausting the stack.
        if (depth_ >= max_struct_depth) {
            PyErr_Format(PyExc_ValueError, msg::format_too_deep, max_struct_depth);
            return false;
        }
        FormatReader members(p_ + 1, standard_, depth_ + 1);
        for (;;) {
            Item member;
            std::size_t n = 0;
            const int r = members.next(&member, &n, true);
            if (r < 0) return false;
            if (r == 0) break;
        }
        p_ = members.p_;
        return true;
    }

    bool read_complex(Item* item, std::size_t* count, std::size_t n) {
        const char code = p_[1];
        const char* description = describe_complex(code);
        if (!description) return fail_char(msg::unexpected_format_char, 'Z');
        if (code == 'g' && standard_) {
            PyErr_SetString(PyExc_ValueError, msg::no_standard_long_double);
            return false;
        }
        p_ += 2;
        *item = Item{description, true, true, 2 * real_size(code)};
        *count = n;
        return true;
    }

    static constexpr int max_struct_depth = 64;

    const char* p_;
    bool standard_;
    int depth_;
};

bool fail_mismatch(const char* open, const char* expected, const char* close, const char* found) {
    PyErr_Format(PyExc_ValueError, msg::dtype_mismatch, open, expected, close, found);
    return false;
}

}  // namespace

const char* element_name(Element element) noexcept { return info_of(element).name; }
std::size_t element_size(Element element) noexcept { return info_of(element).size; }

bool check_format(const char* format, Element element) {
    const ElementInfo expected = info_of(element);
    FormatReader reader(format ? format : "B");
    bool matched = false;
    for (;;) {
        Item item;
        std::size_t count = 0;
        const int r = reader.next(&item, &count, false);
        if (r < 0) return false;
        if (r == 0) {
            if (matched) return true;
            return fail_mismatch("'", expected.name, "'", "end");
        }
        if (count == 0) continue;
        if (matched) return fail_mismatch("", "end", "", item.description);
        if (!item.floating || item.complex != expected.complex || item.size != expected.size)
            return fail_mismatch("'", expected.name, "'", item.description);
        matched = true;
        if (count > 1) return fail_mismatch("", "end", "", item.description);
    }
}

}  // namespace cw
