// debug_config.cpp - the debug settings file "/mnt/SD0/Configs/debug.xml":
//   <debug>
//     <function name="active">
//       <func name="nodelete" enable="true"/>
//       <func name="tempCheckTimeSet" enable="400"/>
//     </function>
//   </debug>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board.h"
#include "fe_log.h"
#include "sys_ctrl.h"

SysStatRecord SysStat;

namespace {

bool read_all(const char *path, std::string *out)
{
    int fd = board_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[8192];
    ssize_t n;
    while ((n = board_read(fd, buf, sizeof buf)) > 0) {
        out->append(buf, (size_t)n);
        if (out->size() > (1u << 20))
            break;   // larger than any settings file: the parse refuses it
    }
    board_close(fd);
    return n >= 0;
}

std::string attr(xmlNode *n, const char *name, bool *present)
{
    xmlChar *v = xmlGetProp(n, (const xmlChar *)name);
    *present = v != nullptr;
    std::string s = v ? (const char *)v : "";
    xmlFree(v);
    return s;
}

// A decimal number as given (0 when it is none), kept within 32 bits.
int32_t decimal(const std::string &text)
{
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (end == text.c_str())
        return 0;
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    return (int32_t)v;
}

}  // namespace

void loadDebugConfigFile(const char *path, SysStatRecord *stat)
{
    std::string text;
    if (!read_all(path, &text))
        return;
    LIBXML_TEST_VERSION;
    xmlDoc *doc = xmlReadMemory(text.data(), (int)text.size(), path, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                                            XML_PARSE_NOWARNING);
    if (!doc || (doc->intSubset || doc->extSubset)) {
        // A document type could bring entities: not a settings file.
        FE_LOG("SysCtrl", "Could not parse file: %s", path);
        if (doc)
            xmlFreeDoc(doc);
        return;
    }
    xmlNode *root = xmlDocGetRootElement(doc);
    if (!root) {
        FE_LOG("SysCtrl", "Could not parse file: %s", path);
        xmlFreeDoc(doc);
        return;
    }
    if (strcmp((const char *)root->name, "debug") != 0)
        FE_LOG("SysCtrl", "invalid mapfile %s", path);
    for (xmlNode *f = root->children; f; f = f->next) {
        if (f->type != XML_ELEMENT_NODE || strcmp((const char *)f->name, "function") != 0)
            continue;
        bool has = false;
        if (attr(f, "name", &has) != "active")
            continue;
        for (xmlNode *s = f->children; s; s = s->next) {
            if (s->type != XML_ELEMENT_NODE || strcmp((const char *)s->name, "func") != 0)
                continue;
            bool hn = false, he = false;
            std::string name = attr(s, "name", &hn), enable = attr(s, "enable", &he);
            int32_t flag = enable == "true" ? 1 : 0;
            if (name == "temperature")
                stat->temperature = flag;
            else if (name == "displayTimeoutDisable")
                stat->displayTimeoutDisable = flag;
            else if (name == "nodelete")
                stat->nodelete = flag;
            else if (name == "highTempNoCheck")
                stat->highTempNoCheck = flag;
            else if (name == "versionDebug")
                stat->versionDebug = flag;
            else if (name == "tempCheckTimeSet") {
                int32_t v = decimal(enable);
                stat->tempCheckTimeSet = v < 250 ? 250 : v;
            }
        }
    }
    xmlFreeDoc(doc);
}
