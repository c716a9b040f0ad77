// core.cpp - the printk log, context checks, fault injection, and loading
// modules as drivers of the simulated board.
#include "internal.h"

#include <sys/syscall.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <thread>

#undef min
#undef max

namespace kstandin {
namespace impl {

namespace {

// State behind the printk log, kept in two forms: running text for searches and split lines with
// their levels. The mutex guards every field, including the file descriptor, so file output keeps
// the order of the text.
struct Log {
    std::mutex mu;
    std::string text;                   // since the last clear, level prefixes removed
    std::vector<LogLine> lines;
    std::string partial;                // a line without its newline yet
    int partial_level = 4;
    int file_fd = -1;
    // Root directory for which file_fd was opened; a different current root makes file_append open
    // a new file.
    std::string file_root;
};

Log &klog()
{
    // Allocated on first use and never freed, so logging still works from constructors and
    // destructors of static objects in other source files.
    static Log *l = new Log;
    return *l;
}

constexpr size_t kLogLimit = 4u << 20;

// Must be called with the log's mutex held, since it changes file_fd and file_root. With an empty
// root nothing is written to a file.
void file_append(Log &l, const std::string &s)
{
    const std::string &root = board::sim::root();
    if (root.empty())
        return;
    if (l.file_root != root) {
        if (l.file_fd >= 0)
            close(l.file_fd);
        l.file_fd = open((root + "/kernel.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // Remembered even when open failed, so a root that cannot be written is tried once and not
        // on every message.
        l.file_root = root;
    }
    if (l.file_fd >= 0) {
        ssize_t w = write(l.file_fd, s.data(), s.size());
        (void)w;
    }
}

}  // namespace

// Central entry for log text: printk and violation both end here. It strips one level prefix at
// the start of the message, appends to the text, cuts lines and copies the result to the file. For
// example "<3>a\nb\n" yields the line "a" at level 3 and "b" at the default level 4.
void log_write(const std::string &raw)
{
    std::string s = raw;
    int level = -1;
    // Accepts "<0>" to "<7>" and "<c>". The latter leaves level at -1, as does a message without a
    // prefix.
    if (s.size() >= 3 && s[0] == '<' && s[2] == '>' && ((s[1] >= '0' && s[1] <= '7') || s[1] == 'c')) {
        level = s[1] == 'c' ? -1 : s[1] - '0';
        s = s.substr(3);
    }
    Log &l = klog();
    std::lock_guard<std::mutex> g(l.mu);
    // The level is chosen when a line begins. A message that continues an unfinished line keeps
    // that line's level, whatever its own prefix says.
    if (l.partial.empty() && level >= 0)
        l.partial_level = level;
    else if (l.partial.empty())
        l.partial_level = 4;
    l.text += s;
    // Past 4 MiB the oldest text is dropped down to the last 2 MiB. Cutting to half the limit
    // means the costly move of the string does not happen on every later message.
    if (l.text.size() > kLogLimit)
        l.text.erase(0, l.text.size() - kLogLimit / 2);
    for (char c : s) {
        if (c == '\n') {
            l.lines.push_back({l.partial_level, l.partial});
            l.partial.clear();
            l.partial_level = 4;
        } else {
            l.partial += c;
        }
    }
    // Same idea for lines: at 20001 entries the oldest 10000 go, leaving 10001.
    if (l.lines.size() > 20000)
        l.lines.erase(l.lines.begin(), l.lines.begin() + 10000);
    // Still under the mutex, so messages of concurrent threads reach the file in the order they
    // have in the text.
    file_append(l, s);
    if (getenv("KSTANDIN_CONSOLE"))
        fputs(s.c_str(), stderr);
}

namespace {
// Broken kernel rules reported so far. They are kept apart from the log, so log_clear does not
// remove them.
struct Violations {
    std::mutex mu;
    std::vector<std::string> list;
};
Violations &viol()
{
    static Violations *v = new Violations;
    return *v;
}
}  // namespace

// Records a rule violation and also logs it at level 3 and prints it to stderr. It returns
// normally, so the offending code keeps running.
void violation(const std::string &what)
{
    {
        // Released before log_write is called, so the violations mutex and the log mutex are never
        // held together here.
        std::lock_guard<std::mutex> g(viol().mu);
        viol().list.push_back(what);
    }
    log_write("<3>" + what + (what.empty() || what.back() != '\n' ? "\n" : ""));
    fprintf(stderr, "kernel stand-in: %s\n", what.c_str());
}

std::string thread_name()
{
    // The "?" is a fallback for when the thread's name cannot be read. Linux thread names take at
    // most 16 bytes with the terminator, so 32 is enough.
    char name[32] = "?";
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Per-thread counters for softirq, preemption and interrupts off, plus the names of held locks.
// Being thread-local, they need no locking, and one thread's atomic section does not make another
// thread look atomic.
Context &context()
{
    static thread_local Context c;
    return c;
}

}  // namespace impl

// ------------------------------------------------------------------ public API

std::string log_text()
{
    auto &l = impl::klog();
    std::lock_guard<std::mutex> g(l.mu);
    return l.text;
}

// Returns a copy, so the caller can walk it while other threads log. An unfinished line is
// included as the last entry, though it stays open in the log itself.
std::vector<LogLine> log_lines()
{
    auto &l = impl::klog();
    std::lock_guard<std::mutex> g(l.mu);
    auto out = l.lines;
    if (!l.partial.empty())
        out.push_back({l.partial_level, l.partial});
    return out;
}

// Empties the in-memory log, including an unfinished line; kernel.log keeps what was written.
// partial_level needs no reset, because log_write sets it whenever partial is empty.
void log_clear()
{
    auto &l = impl::klog();
    std::lock_guard<std::mutex> g(l.mu);
    l.text.clear();
    l.lines.clear();
    l.partial.clear();
}

bool log_contains(const std::string &text) { return log_text().find(text) != std::string::npos; }

// Counts matches that do not overlap, because the search resumes after each hit: "aa" occurs twice
// in "aaaa". An empty text gives 0; without that check the search would never advance.
int log_count(const std::string &text)
{
    std::string t = log_text();
    int n = 0;
    for (size_t at = t.find(text); !text.empty() && at != std::string::npos; at = t.find(text, at + text.size()))
        n++;
    return n;
}

// Polls every 2 ms. The log is checked before the deadline, so text that is already there succeeds
// even with a timeout of 0. Text logged before the call counts too; use log_clear first to wait
// for a new message.
bool wait_for_log(const std::string &text, double timeout_s)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!log_contains(text)) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<std::string> violations()
{
    std::lock_guard<std::mutex> g(impl::viol().mu);
    return impl::viol().list;
}

void clear_violations()
{
    std::lock_guard<std::mutex> g(impl::viol().mu);
    impl::viol().list.clear();
}

// ------------------------------------------------------------------ fault injection

namespace {
// Failures still to be injected, by point name or by "point:what". An entry is erased when its
// count reaches 0, which keeps the empty-map shortcut in kstandin_should_fail useful.
struct Faults {
    std::mutex mu;
    std::map<std::string, int> left;
};
Faults &faults()
{
    static Faults *f = new Faults;
    return *f;
}
}  // namespace

// Counts add up: two calls with times 1 make the next two matching requests fail.
void fail_next(const std::string &point, int times)
{
    std::lock_guard<std::mutex> g(faults().mu);
    faults().left[point] += times;
}

void clear_failures()
{
    std::lock_guard<std::mutex> g(faults().mu);
    faults().left.clear();
}

}  // namespace kstandin

using namespace kstandin;
using namespace kstandin::impl;

// Tells a caller whether to fail this time, and uses up one failure if so. It returns 1 to fail
// and 0 to go on.
extern "C" int kstandin_should_fail(const char *point, const char *what)
{
    std::lock_guard<std::mutex> g(faults().mu);
    auto &m = faults().left;
    if (m.empty())
        return 0;
    // The specific key is tried before the general one, and at most one count is spent per call.
    // With "p:x" and "p" both at 1, the first request for x uses "p:x", the second uses "p", and
    // the third succeeds.
    for (std::string key : {std::string(point) + ":" + (what ? what : ""), std::string(point)}) {
        auto it = m.find(key);
        if (it != m.end() && it->second > 0) {
            if (--it->second == 0)
                m.erase(it);
            return 1;
        }
    }
    return 0;
}

// ------------------------------------------------------------------ printk and friends

extern "C" int printk(const char *fmt, ...)
{
    // Longer messages are cut to 1023 characters in the log, while the return value is the full
    // formatted length, level prefix included.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_write(buf);
    return n;
}

// Unlike snprintf, returns the number of characters really stored: "hello" into a buffer of size 4
// stores "hel" and returns 3, not 5. Callers can therefore add the result to an offset without
// passing the end.
extern "C" int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (size == 0)
        return 0;
    return n >= (int)size ? (int)size - 1 : n;
}

extern "C" long simple_strtol(const char *cp, char **endp, unsigned int base) { return strtol(cp, endp, (int)base); }

extern "C" unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    return strtoul(cp, endp, (int)base);
}

// Strict whole-string conversion: returns 0 or a negative errno, and *res is written on success
// alone.
extern "C" int kstrtol(const char *s, unsigned int base, long *res)
{
    if (!s || !*s)
        return -EINVAL;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a range error.
    errno = 0;
    long v = strtol(s, &end, (int)base);
    if (errno == ERANGE)
        return -ERANGE;
    // One final newline is accepted, as text written to a sysfs file usually has one: "12\n" gives
    // 12, but "12 " and "12\n\n" are refused.
    if (end == s || (*end && !(*end == '\n' && end[1] == '\0')))
        return -EINVAL;
    *res = v;
    return 0;
}

// ------------------------------------------------------------------ context checks

extern "C" int kstandin_in_softirq(void) { return context().softirq > 0; }
// A frame hook counts as interrupt context here, and so does a timer, which runs with softirq
// above 0.
extern "C" int kstandin_in_interrupt(void) { return soc_in_hook_context() || context().softirq > 0; }
extern "C" int kstandin_irqs_disabled(void) { return context().irq_off > 0 || soc_in_hook_context(); }
// The widest of the checks: true with preemption off, in interrupt context or with local
// interrupts off.
extern "C" int kstandin_in_atomic(void) { return context().preempt > 0 || kstandin_in_interrupt() || context().irq_off > 0; }

// Called by functions that may sleep. In a context where sleeping is forbidden it records a
// violation naming the place, the thread and the held locks; elsewhere it returns at once.
extern "C" void kstandin_might_sleep(const char *file, int line)
{
    Context &c = context();
    if (c.preempt == 0 && c.irq_off == 0 && c.softirq == 0 && !soc_in_hook_context())
        return;
    std::string held;
    for (auto *n : c.held)
        held += std::string(held.empty() ? "" : ", ") + (n ? n : "?");
    char buf[512];
    // The temporary strings whose c_str() is passed here live until the end of the full call, so
    // the pointers stay valid while snprintf reads them.
    snprintf(buf, sizeof buf,
             "BUG: sleeping function called from invalid context at %s:%d\n"
             "in_atomic(): %d, irqs_disabled(): %d, name: %s%s%s%s",
             file ? file : "?", line, kstandin_in_atomic(), kstandin_irqs_disabled(), thread_name().c_str(),
             soc_in_hook_context() ? ", in a frame hook" : "", c.softirq ? ", in a timer" : "",
             held.empty() ? "" : (", holding " + held).c_str());
    violation(buf);
}

// Interrupt-off state is a depth, and the old depth serves as the flags. Nested saves return 0 and
// then 1; restoring 1 and then 0 undoes them, so restores must run in reverse order.
extern "C" unsigned long kstandin_local_irq_save(void)
{
    unsigned long old = (unsigned long)context().irq_off;
    context().irq_off++;
    return old;
}

extern "C" void kstandin_local_irq_restore(unsigned long flags) { context().irq_off = (int)flags; }

// ------------------------------------------------------------------ memory

extern "C" void *kmalloc(size_t size, gfp_t flags)
{
    // The context check comes before fault injection, so a wrong call is reported even when the
    // allocation is made to fail.
    if (flags & 0x10u)   /* __GFP_WAIT: GFP_KERNEL may sleep */
        kstandin_might_sleep("kmalloc(GFP_KERNEL)", 0);
    if (kstandin_should_fail("kmalloc", nullptr))
        return nullptr;
    // A zero-size request yields a non-null marker that must not be dereferenced; kfree recognises
    // it.
    if (size == 0)
        return (void *)16;   // ZERO_SIZE_PTR
    return (flags & __GFP_ZERO) ? calloc(1, size) : malloc(size);
}

extern "C" void kfree(const void *p)
{
    // Skips both NULL and the zero-size marker 16, which did not come from malloc.
    if ((uintptr_t)p > 16)
        free(const_cast<void *>(p));
}

extern "C" void *vmalloc(unsigned long size)
{
    kstandin_might_sleep("vmalloc", 0);
    // Shares the "kmalloc" point, so fail_next("kmalloc", n) counts vmalloc calls too.
    if (kstandin_should_fail("kmalloc", nullptr))
        return nullptr;
    // At least one byte is requested, since malloc(0) may return NULL, which callers would take
    // for a failure.
    return malloc(size ? size : 1);
}

extern "C" void vfree(const void *addr) { free(const_cast<void *>(addr)); }

// ------------------------------------------------------------------ modules

namespace {

// One module parameter. value points at the module's own variable, which is not owned here, and
// size and type decide how that variable is read and written.
struct Param {
    std::string name, type;
    void *value = nullptr;
    unsigned long size = 0;
    unsigned int perm = 0;
    std::vector<unsigned char> initial;     // the value the module was built with
    std::string initial_str;                // charp
};

// What is known of one module. Once it is loaded, the sysfs nodes hold pointers to elements of
// params, so that vector must not grow from then on.
struct ModRec {
    struct module *mod = nullptr;
    std::vector<Param> params;
    std::multimap<std::string, std::string> info;
    bool loaded = false;
    bool registered = false;
    std::vector<std::string> sys_nodes;
};

std::mutex &mods_mu()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

std::map<struct module *, ModRec> &mods()
{
    static auto *m = new std::map<struct module *, ModRec>;
    return *m;
}

// Finds or creates the record; call it with mods_mu held. Map entries do not move, so the
// reference stays valid when other modules are added.
ModRec &rec(struct module *mod)
{
    ModRec &r = mods()[mod];
    r.mod = mod;
    return r;
}

// Makes '-' and '_' equal in parameter names, so "buf-size=4" matches buf_size.
std::string canon(std::string s)
{
    for (auto &c : s)
        if (c == '-')
            c = '_';
    return s;
}

// Formats the variable's current value for a sysfs read; the caller adds the newline.
std::string param_text(const Param &p)
{
    char buf[64];
    if (p.type == "charp")
        return *(char **)p.value ? *(char **)p.value : "(null)";
    if (p.type == "bool" || p.type == "invbool") {
        // A bool parameter may live in an int or in a bool, and its size tells which. Reading with
        // the wrong width would take in neighbouring bytes.
        bool v = p.size == sizeof(int) ? *(int *)p.value != 0 : *(bool *)p.value;
        return (p.type == "invbool" ? !v : v) ? "Y" : "N";
    }
    long long v = 0;
    bool is_unsigned = p.type == "uint" || p.type == "ulong" || p.type == "ushort" || p.type == "byte";
    switch (p.size) {
    case 1: v = is_unsigned ? *(unsigned char *)p.value : *(signed char *)p.value; break;
    case 2: v = is_unsigned ? *(unsigned short *)p.value : *(short *)p.value; break;
    case 4: v = is_unsigned ? *(unsigned int *)p.value : *(int *)p.value; break;
    default: v = *(long long *)p.value; break;
    }
    snprintf(buf, sizeof buf, is_unsigned ? "%llu" : "%lld", v);
    return buf;
}

// Parses val, checks it and stores it in the module's variable. It serves both load arguments and
// sysfs writes, and returns 0 or -EINVAL, in which case the variable is unchanged.
int param_set(Param &p, const std::string &val, bool has_value)
{
    if (p.type == "charp") {
        // Kept for the module's lifetime, as the kernel keeps the argument.
        *(char **)p.value = strdup(val.c_str());
        return 0;
    }
    if (p.type == "bool" || p.type == "invbool") {
        bool v;
        // A bare name switches a bool on. For invbool the inversion below then stores false.
        if (!has_value)
            v = true;
        else if (val == "1" || val == "y" || val == "Y")
            v = true;
        else if (val == "0" || val == "n" || val == "N")
            v = false;
        else
            return -EINVAL;
        if (p.type == "invbool")
            v = !v;
        if (p.size == sizeof(int))
            *(int *)p.value = v;
        else
            *(bool *)p.value = v;
        return 0;
    }
    if (!has_value)
        return -EINVAL;
    char *end = nullptr;
    errno = 0;
    // Base 0 takes decimal, hex and octal: "16", "0x10" and "020" all give 16.
    long long v = strtoll(val.c_str(), &end, 0);
    if (val.empty() || *end || errno)
        return -EINVAL;
    bool is_unsigned = p.type == "uint" || p.type == "ulong" || p.type == "ushort" || p.type == "byte";
    long long lo, hi;
    // The range follows from the variable's width, so a value is refused and not truncated: 256
    // for a byte or -1 for a uint gives -EINVAL.
    switch (p.size) {
    case 1: lo = is_unsigned ? 0 : -128; hi = is_unsigned ? 255 : 127; break;
    case 2: lo = is_unsigned ? 0 : -32768; hi = is_unsigned ? 65535 : 32767; break;
    case 4: lo = is_unsigned ? 0 : INT32_MIN; hi = is_unsigned ? UINT32_MAX : INT32_MAX; break;
    default: lo = INT64_MIN; hi = INT64_MAX; break;
    }
    if (v < lo || v > hi)
        return -EINVAL;
    // Unsigned casts serve signed types as well, since the bits are the same: -1 in a short is
    // stored as 0xFFFF and reads back as -1.
    switch (p.size) {
    case 1: *(unsigned char *)p.value = (unsigned char)v; break;
    case 2: *(unsigned short *)p.value = (unsigned short)v; break;
    case 4: *(unsigned int *)p.value = (unsigned int)v; break;
    default: *(long long *)p.value = v; break;
    }
    return 0;
}

// Splits "a=1 b='x y'" as the kernel's argument parser does.
std::vector<std::pair<std::string, std::pair<bool, std::string>>> split_args(const std::string &s, bool *bad)
{
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> out;
    size_t i = 0, n = s.size();
    *bad = false;
    while (i < n) {
        while (i < n && isspace((unsigned char)s[i]))
            i++;
        if (i >= n)
            break;
        std::string tok;
        bool quoted = false;
        // White space ends a token outside quotes only. Quote characters are dropped from the
        // token.
        while (i < n && (quoted || !isspace((unsigned char)s[i]))) {
            if (s[i] == '"' || s[i] == '\'')
                quoted = !quoted;
            else
                tok += s[i];
            i++;
        }
        if (quoted)
            *bad = true;
        // Split at the first '=', so "opt=k=v" gives opt the value "k=v".
        size_t eq = tok.find('=');
        if (eq == std::string::npos)
            out.push_back({tok, {false, ""}});
        else
            out.push_back({tok.substr(0, eq), {true, tok.substr(eq + 1)}});
    }
    return out;
}

// Reports everything the module should have released: what the fs and sched parts still list, and
// any frame hook still set. Each leftover becomes its own violation. Nothing is released here.
void check_leftovers(const std::string &name, const char *when)
{
    auto left = fs_leftovers();
    auto more = sched_leftovers();
    left.insert(left.end(), more.begin(), more.end());
    soc_frame_hook_t *hooks[] = {&fcn_tcc_live_push0, &fcn_tcc_live_push1, &fcn_tcc_live_push2, &fcn_tcc_live_push3,
                                 &fcn_tcc_jpeg_push0, &fcn_tcc_jpeg_push1, &fcn_tcc_jpeg_push2, &fcn_tcc_jpeg_push3,
                                 &fcn_tcc_dec_push};
    // Must stay in the same order and number as hooks above, since both are read with one index.
    const char *hook_names[] = {"fcn_tcc_live_push0", "fcn_tcc_live_push1", "fcn_tcc_live_push2",
                                "fcn_tcc_live_push3", "fcn_tcc_jpeg_push0", "fcn_tcc_jpeg_push1",
                                "fcn_tcc_jpeg_push2", "fcn_tcc_jpeg_push3", "fcn_tcc_dec_push"};
    for (size_t i = 0; i < sizeof hooks / sizeof hooks[0]; i++)
        if (__atomic_load_n(hooks[i], __ATOMIC_ACQUIRE))
            left.push_back(std::string("frame hook ") + hook_names[i] + " still set");
    for (auto &l : left)
        violation("module " + name + " left " + l + " " + when);
}

// Loads in four steps: reset parameters, apply arguments, run init, publish sysfs nodes. It
// returns 0 or a negative errno, and -EEXIST if the module is already loaded.
int load_module(struct module *mod, const std::string &args)
{
    std::string name;
    int (*init)(void) = nullptr;
    {
        std::lock_guard<std::mutex> g(mods_mu());
        ModRec &r = rec(mod);
        name = mod->name;
        if (r.loaded)
            return -EEXIST;
        // Puts back the registered defaults, so values from an earlier load, or from one that
        // failed halfway, do not carry over.
        for (auto &p : r.params) {
            if (p.type == "charp")
                *(char **)p.value = p.initial_str.empty() ? nullptr : strdup(p.initial_str.c_str());
            else
                memcpy(p.value, p.initial.data(), p.size);
        }
        bool bad = false;
        auto list = split_args(args, &bad);
        if (bad) {
            printk(KERN_ERR "%s: unterminated quote in parameters\n", name.c_str());
            return -EINVAL;
        }
        // Arguments apply in order, so in "a=1 a=2" the last one wins. The first bad one stops the
        // load before init runs.
        for (auto &a : list) {
            Param *found = nullptr;
            for (auto &p : r.params)
                if (canon(p.name) == canon(a.first))
                    found = &p;
            if (!found) {
                printk(KERN_ERR "%s: Unknown parameter `%s'\n", name.c_str(), a.first.c_str());
                return -ENOENT;
            }
            int e = param_set(*found, a.second.second, a.second.first);
            if (e < 0) {
                printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", name.c_str(), a.second.second.c_str(),
                       a.first.c_str());
                return e;
            }
        }
        init = mod->init;
    }
    // Runs without mods_mu, which is not recursive: an init that reaches a function taking it,
    // such as kstandin_module_info, would otherwise deadlock.
    int ret = init ? init() : 0;
    if (ret > 0) {
        printk(KERN_WARNING "%s: init returned %d (positive); treated as success\n", name.c_str(), ret);
        ret = 0;
    }
    if (ret < 0) {
        check_leftovers(name, "after its failed init");
        return ret;
    }
    std::lock_guard<std::mutex> g(mods_mu());
    ModRec &r = rec(mod);
    r.loaded = true;
    for (auto &p : r.params) {
        // Permission 0 means the parameter has no sysfs file.
        if (!p.perm)
            continue;
        std::string path = "/sys/module/" + name + "/parameters/" + p.name;
        Param *pp = &p;
        // The callbacks keep a pointer to the Param, so reads show the live variable. A write
        // handler exists only if a write bit is set in perm. It strips trailing newlines, so
        // writing "5\n" stores 5.
        board::sim::add_live_node(path, {[pp] { return param_text(*pp) + "\n"; },
                                         (p.perm & 0222) ? std::function<int(const std::string &)>(
                                                               [pp](const std::string &t) {
                                                                   std::string v = t;
                                                                   while (!v.empty() && (v.back() == '\n'))
                                                                       v.pop_back();
                                                                   return param_set(*pp, v, true);
                                                               })
                                                         : nullptr});
        r.sys_nodes.push_back(path);
    }
    return 0;
}

// Undoes load_module in reverse: the sysfs nodes go first, then the module's exit runs, then
// leftovers are checked. Unloading a module that is not loaded does nothing.
void unload_module(struct module *mod)
{
    void (*exitfn)(void) = nullptr;
    std::string name;
    std::vector<std::string> nodes;
    {
        std::lock_guard<std::mutex> g(mods_mu());
        ModRec &r = rec(mod);
        if (!r.loaded)
            return;
        // Cleared under the lock before exit runs, so a second unload returns early and exit is
        // not called twice.
        r.loaded = false;
        exitfn = mod->exit;
        name = mod->name;
        nodes.swap(r.sys_nodes);
        // Remaining users cause a warning here, and the unload goes on.
        if (__atomic_load_n(&mod->refcnt, __ATOMIC_SEQ_CST) > 0)
            printk(KERN_WARNING "%s: unloaded while in use (%d users)\n", name.c_str(), mod->refcnt);
    }
    for (auto &n : nodes)
        board::sim::remove_live_node(n);
    if (!exitfn) {
        violation("module " + name + " has no exit function: the kernel would refuse to unload it");
        return;
    }
    exitfn();
    check_leftovers(name, "after exit");
}

}  // namespace

extern "C" void kstandin_module_init_fn(struct module *mod, int (*fn)(void)) { mod->init = fn; }
extern "C" void kstandin_module_exit_fn(struct module *mod, void (*fn)(void)) { mod->exit = fn; }

// Stores one tag and value pair for modinfo; a tag may be given several times.
extern "C" void kstandin_module_info(struct module *mod, const char *tag, const char *value)
{
    std::lock_guard<std::mutex> g(mods_mu());
    rec(mod).info.insert({tag, value});
}

// Registers a parameter and copies the variable's present value as its default. It must therefore
// run before the first load changes the variable.
extern "C" void kstandin_module_param(struct module *mod, const char *name, const char *type, void *value,
                                      unsigned long size, unsigned int perm)
{
    std::lock_guard<std::mutex> g(mods_mu());
    Param p;
    p.name = name;
    p.type = type;
    p.value = value;
    p.size = size;
    p.perm = perm;
    if (p.type == "charp") {
        const char *s = *(char **)value;
        p.initial_str = s ? s : "";
    } else {
        p.initial.assign((unsigned char *)value, (unsigned char *)value + size);
    }
    rec(mod).params.push_back(std::move(p));
}

// Offers the module to the board as the driver "<name>.ko". mod->name must be set by now; repeated
// calls are ignored.
extern "C" void kstandin_register_module(struct module *mod)
{
    {
        std::lock_guard<std::mutex> g(mods_mu());
        ModRec &r = rec(mod);
        if (r.registered)
            return;
        r.registered = true;
    }
    // Done after mods_mu is released, because the load and unload callbacks take that mutex
    // themselves.
    board::sim::Driver d;
    d.name = std::string(mod->name) + ".ko";
    d.load = [mod](const std::string &params) { return load_module(mod, params); };
    d.unload = [mod] { unload_module(mod); };
    board::sim::register_driver(std::move(d));
}

// Always succeeds, also for a null module, where there is no count to raise. Each success needs a
// matching module_put.
extern "C" int try_module_get(struct module *mod)
{
    if (mod)
        __atomic_fetch_add(&mod->refcnt, 1, __ATOMIC_SEQ_CST);
    return 1;
}

extern "C" void module_put(struct module *mod)
{
    if (mod)
        __atomic_fetch_sub(&mod->refcnt, 1, __ATOMIC_SEQ_CST);
}

namespace kstandin {

// Values of a repeated tag are joined with newlines in the order they were registered. An unknown
// module or tag gives an empty string.
std::string modinfo(const std::string &module, const std::string &tag)
{
    std::lock_guard<std::mutex> g(mods_mu());
    std::string out;
    for (auto &m : mods()) {
        if (!m.first->name || module != m.first->name)
            continue;
        auto range = m.second.info.equal_range(tag);
        for (auto it = range.first; it != range.second; ++it)
            out += (out.empty() ? "" : "\n") + it->second;
    }
    return out;
}

}  // namespace kstandin

// "dmesg": the printk log of this program.
BOARD_SIM_REGISTER(board::sim::register_command("dmesg", [](const board::sim::CommandCall &) {
    // Works on a copy, so the log is not locked while stdout is written. Level prefixes were
    // already removed by log_write.
    std::string t = kstandin::log_text();
    fwrite(t.data(), 1, t.size(), stdout);
    fflush(stdout);
    return 0;
}));
