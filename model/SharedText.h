// Text a record carries but never edits in place: a layer's sound name, its
// file path and its file id. Copies of the record share one immutable
// buffer, so copying a layer (into an undo step, to a render worker, back
// into the document) costs a reference count per text, not an allocation
// and a copy of the characters. Assigning puts a new buffer in place; a copy
// taken before keeps the text it had. Empty text holds no buffer.
//
// It reads as a const std::string wherever one is asked for, and as a
// std::string_view; code that builds a new string from it (a concatenation,
// a substring) asks for str() first.
#pragma once

#include <compare>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

class SharedText {
public:
    SharedText() noexcept = default;
    SharedText(std::string text) { Take(std::move(text)); }
    SharedText(std::string_view text) { Take(std::string(text)); }
    SharedText(const char* text) { Take(text != nullptr ? std::string(text) : std::string()); }

    const std::string& str() const noexcept { return text_ ? *text_ : Empty(); }
    operator const std::string&() const noexcept { return str(); }
    operator std::string_view() const noexcept { return str(); }

    const char* c_str() const noexcept { return str().c_str(); }
    const char* data() const noexcept { return str().data(); }
    size_t size() const noexcept { return str().size(); }
    size_t length() const noexcept { return str().size(); }
    bool empty() const noexcept { return !text_; }
    char operator[](size_t i) const noexcept { return str()[i]; }
    std::string::const_iterator begin() const noexcept { return str().begin(); }
    std::string::const_iterator end() const noexcept { return str().end(); }

    void clear() noexcept { text_.reset(); }

    // Two copies of one text compare equal without reading it.
    friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
        return a.text_ == b.text_ || a.str() == b.str();
    }
    friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.str() == b; }
    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.str() == b; }
    friend bool operator==(const SharedText& a, const char* b) noexcept { return a.str() == b; }
    friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
        return a.str() <=> b.str();
    }
    friend std::strong_ordering operator<=>(const SharedText& a, const std::string& b) noexcept {
        return a.str() <=> b;
    }
    friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept {
        return std::string_view(a.str()) <=> b;
    }
    friend std::strong_ordering operator<=>(const SharedText& a, const char* b) noexcept {
        return std::string_view(a.str()) <=> std::string_view(b);
    }

    friend std::string operator+(const SharedText& a, std::string_view b) { return a.str() + std::string(b); }
    friend std::string operator+(std::string_view a, const SharedText& b) { return std::string(a) + b.str(); }
    friend std::string operator+(const SharedText& a, const char* b) { return a.str() + b; }
    friend std::string operator+(const char* a, const SharedText& b) { return a + b.str(); }
    friend std::string operator+(const SharedText& a, const std::string& b) { return a.str() + b; }
    friend std::string operator+(const std::string& a, const SharedText& b) { return a + b.str(); }

    // Into any stream that takes a std::string (logs, test messages).
    template <typename Stream>
    friend auto operator<<(Stream& out, const SharedText& text) -> decltype(out << std::declval<const std::string&>()) {
        return out << text.str();
    }

private:
    static const std::string& Empty() noexcept {
        static const std::string empty;
        return empty;
    }
    void Take(std::string&& text) {
        if (!text.empty()) text_ = std::make_shared<const std::string>(std::move(text));
    }

    std::shared_ptr<const std::string> text_;
};

template <>
struct std::hash<SharedText> {
    size_t operator()(const SharedText& text) const noexcept { return std::hash<std::string>()(text.str()); }
};
