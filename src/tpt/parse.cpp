/*
 * Hands the public calls on to a heap-allocated Parser_Impl, which keeps the symbols, functions,
 * include paths, limits and error list and does the rendering. Settings are stored there, so they
 * must be made before the run they should affect. Rendering and syntax checks both go through
 * pass1, and their errors stay readable afterwards.
 */
#include "tpt/parse.h"

#include <sstream>

#include "tpt/parse_impl.h"

namespace TPT {

// Null as the second argument leaves the buffer with the caller, who must keep it alive as long as
// the parser.
Parser::Parser(Buffer& buffer) : impl_(new Parser_Impl(&buffer, nullptr)) {}

Parser::Parser(Buffer& buffer, const Symbols& symbols) : impl_(new Parser_Impl(&buffer, nullptr)) {
    impl_->ownsymbols_.copy(symbols);
}

Parser::Parser(const char* data, unsigned long length) {
    Buffer* b = new Buffer(data, length);
    // The buffer is passed twice: once to read from, once to be freed with the parser.
    impl_ = new Parser_Impl(b, b);
}

Parser::Parser(const char* data, unsigned long length, const Symbols& symbols) : Parser(data, length) {
    impl_->ownsymbols_.copy(symbols);
}

Parser::Parser(const char* fileName) {
    Buffer* b = new Buffer(fileName);
    impl_ = new Parser_Impl(b, b);
}

Parser::Parser(const char* fileName, const Symbols& symbols) : Parser(fileName) { impl_->ownsymbols_.copy(symbols); }

Parser::~Parser() { delete impl_; }

bool Parser::run(std::ostream& os) {
    impl_->errors_.clear();
    return impl_->pass1(&os);
}

std::string Parser::run() {
    std::ostringstream os;
    run(os);
    return os.str();
}

bool Parser::syntax() {
    impl_->pass1(nullptr);
    return !impl_->errors_.empty();
}

unsigned int Parser::geterrorcount() const { return static_cast<unsigned int>(impl_->errors_.size()); }

bool Parser::geterrorlist(std::vector<std::string>& errors) const {
    if (impl_->errors_.empty()) {
        errors.clear();
        return false;
    }
    errors = impl_->errors_;
    return true;
}

void Parser::addincludepath(const char* directory) { impl_->includes_->push_back(directory ? directory : ""); }

bool Parser::addfunction(const char* name, ParserFunc function) {
    std::string key = name ? name : "";
    // The built-ins are installed at construction, so adding "sum" is refused too.
    if (impl_->funcs_->count(key) != 0) return true;
    (*impl_->funcs_)[key] = function;
    return false;
}

void Parser::setlimits(const Limits& limits) { impl_->limits_ = limits; }

RenderStats Parser::stats() const { return impl_->stats_; }

}  // namespace TPT
