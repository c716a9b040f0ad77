// xml.h - reading the layer's XML files (configuration, dialogs) with
// libxml2: through the board seam, without the network, without a document
// type (so no entity, internal or external, is ever expanded).
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

#include "core.h"

namespace disko::detail {

class XmlDoc {
public:
    XmlDoc() = default;
    ~XmlDoc()
    {
        if (doc_)
            xmlFreeDoc(doc_);
    }
    XmlDoc(const XmlDoc &) = delete;
    XmlDoc &operator=(const XmlDoc &) = delete;

    bool read(const std::string &file, std::string *why)
    {
        std::string text;
        if (!read_file(file, &text, why, 1u << 20))
            return false;
        xmlResetLastError();
        doc_ = xmlReadMemory(text.data(), (int)text.size(), file.c_str(), nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (!doc_) {
            const xmlError *e = xmlGetLastError();
            std::string m = e && e->message ? e->message : "not well-formed";
            while (!m.empty() && (m.back() == '\n' || m.back() == ' '))
                m.pop_back();
            *why = "malformed XML" + (e ? " (line " + std::to_string(e->line) + ": " + m + ")" : std::string());
            return false;
        }
        if (doc_->intSubset || doc_->extSubset) {
            *why = "a document type is not accepted";
            return false;
        }
        return true;
    }
    xmlNode *root() const { return doc_ ? xmlDocGetRootElement(doc_) : nullptr; }

private:
    xmlDoc *doc_ = nullptr;
};

inline std::string xml_name(const xmlNode *n) { return n && n->name ? (const char *)n->name : ""; }

inline bool xml_attr(const xmlNode *n, const char *name, std::string *out)
{
    xmlChar *v = xmlGetProp(n, (const xmlChar *)name);
    if (!v)
        return false;
    *out = (const char *)v;
    xmlFree(v);
    return true;
}

}  // namespace disko::detail
