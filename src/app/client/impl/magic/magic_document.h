#pragma once

// One page: a template file rendered with the request's parameters and the built-in page
// symbols ("_self", "_host", "_email", "_version_*", "_scheme", ...) into the request's answer
// (text/html). Saves the request's parameters in its magic session first.

#include <string>

#include "app/client/impl/tpt/tpt_template.h"

namespace TPT {
class Symbols;
}

namespace telvo {

class MagicContext;

class MagicDocument {
public:
    MagicDocument(MagicContext& context, const std::string& templateFile, const std::string& includeDirectory);

    void populateTemplateSymTable(TPT::Symbols& symbols);
    void render();

private:
    MagicContext& context_;
    TptTemplate template_;
    std::string includeDirectory_;
};

}  // namespace telvo
