// qva_malloc - the tracked allocator of the common library.
//
// Block layout (user address = header address + 4):
//
//   [ pad ][ 0xCAFEBABE ][ user area: size rounded up to 4, zero-filled ][ footer ]
//
// The footer word holds the low 32 bits of the header's address.  The pad in
// front of the header keeps the user area aligned as malloc's own blocks are
// (the board's 32-bit ABI needs none; a 64-bit host needs 16 bytes).
//
// Live blocks are kept in a circular doubly linked list, newest right after
// the head.  A free looks its address up in the list before it reads any
// memory around the block, so an unknown or already freed pointer is only
// reported.
#include "qva_malloc.h"

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "board.h"

namespace {

#ifdef __FILE_NAME__
constexpr const char *kThisFile = __FILE_NAME__;
#else
constexpr const char *kThisFile = __FILE__;
#endif

constexpr size_t kHeaderSize = 4;
constexpr size_t kFooterSize = 4;
// Bytes in front of the user area: the pad and the header word.
constexpr size_t kFront = alignof(std::max_align_t) > kHeaderSize ? alignof(std::max_align_t) : kHeaderSize;
// With a maximum alignment of 16, kFront is 16: 12 bytes of pad, then the header word in the 4
// bytes right before the user area.
static_assert(kFront % 4 == 0 && kFront >= kHeaderSize, "front area holds the header word");

// The head belongs to no item and must not be passed to item_of(). Pointing at itself means the
// list is empty.
struct list_head s_malloc_list = {&s_malloc_list, &s_malloc_list};
// Guards the list. Where both locks are needed this one is taken first and s_out_mutex second; the
// opposite order could deadlock.
pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;

// The allocator's output file, with its own lock: the report writes to it
// while s_mutex is held.
pthread_mutex_t s_out_mutex = PTHREAD_MUTEX_INITIALIZER;
// Owned by this allocator although qva_malloc_init() hands it out. The next init or
// qva_malloc_close() closes it, so the caller must not.
FILE *s_debug_out = nullptr;

// Atomic because they are changed outside s_mutex.
std::atomic<int32_t> g_alloc_try_count{0};
std::atomic<int32_t> g_alloc_count{0};
std::atomic<int32_t> g_free_try_count{0};
std::atomic<int32_t> g_free_count{0};
std::atomic<int32_t> g_alloc_error{0};

// Every text of the allocator goes to standard output and, when the
// allocator's output file is open, into it as well.
__attribute__((format(printf, 1, 2))) void report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    // vprintf uses up its va_list, so the second output needs a copy made beforehand.
    va_copy(copy, ap);
    vprintf(fmt, ap);
    va_end(ap);
    pthread_mutex_lock(&s_out_mutex);
    if (s_debug_out != nullptr)
        vfprintf(s_debug_out, fmt, copy);
    pthread_mutex_unlock(&s_out_mutex);
    va_end(copy);
}

[[noreturn]] void fail()
{
    // abort() need not flush stdio buffers, so without these flushes the message that explains the
    // failure could be lost.
    fflush(stdout);
    pthread_mutex_lock(&s_out_mutex);
    if (s_debug_out != nullptr)
        fflush(s_debug_out);
    pthread_mutex_unlock(&s_out_mutex);
    abort();
}

unsigned char *header_of(const QVA_MALLOC_ITEM *item)
{
    return static_cast<unsigned char *>(item->ptr) - kHeaderSize;
}

void *base_of(const QVA_MALLOC_ITEM *item)
{
    // This is the address malloc returned and the one free() must get. With a kFront of 16 the
    // header lies 12 bytes behind it.
    return static_cast<unsigned char *>(item->ptr) - kFront;
}

uint32_t load_word(const void *at)
{
    uint32_t w;
    // memcpy reads the word without any demand on the alignment or type of the memory.
    memcpy(&w, at, sizeof w);
    return w;
}

void store_word(void *at, uint32_t w)
{
    memcpy(at, &w, sizeof w);
}

uint32_t footer_value(const unsigned char *header)
{
    // Ties the footer to its own block. On a 64-bit host the upper half is cut off: a header at
    // 0x7F001234567C gives 0x1234567C.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(header));
}

QVA_MALLOC_ITEM *item_of(struct list_head *link)
{
    // Steps back from the embedded link to the item that contains it.
    return reinterpret_cast<QVA_MALLOC_ITEM *>(reinterpret_cast<unsigned char *>(link) -
                                               offsetof(QVA_MALLOC_ITEM, list));
}

// With s_mutex held.
QVA_MALLOC_ITEM *find_locked(void *p)
{
    // Null counts as not found, so unlike free(NULL), qva_malloc_free() on null is reported and
    // counted as an error.
    if (p == nullptr)
        return nullptr;
    QVA_MALLOC_ITEM *item = nullptr;
    // Takes time in proportion to the live blocks. Only the exact user address matches, not a
    // pointer into the middle of a block.
    for (struct list_head *pos = s_malloc_list.next; pos != &s_malloc_list; pos = pos->next) {
        if (item_of(pos)->ptr == p) {
            item = item_of(pos);
            break;
        }
    }
    if (item == nullptr)
        return nullptr;
    const unsigned char *header = header_of(item);
    const uint32_t head_word = load_word(header);
    // A block with a damaged word is treated as not found. It stays in the list, so it is not
    // freed and appears among the leaks at close.
    if (head_word != QVA_MALLOC_HEADER) {
        report("Error. Invalid malloc header value = %x\n", head_word);
        return nullptr;
    }
    // size is the rounded length, so the footer follows directly: a request for 5 bytes has size 8
    // and its footer at offset 8.
    const uint32_t foot_word = load_word(static_cast<unsigned char *>(p) + item->size);
    if (foot_word != footer_value(header)) {
        report("ERROR. Not equal with allocated pointer and footer pointer value.\n");
        report("(unsigned int)(ptr-sizeof(header)) =%x, *(unsigned int *)((unsigned char *)ptr + item->size )=%x\n",
               footer_value(header), foot_word);
        return nullptr;
    }
    return item;
}

// The item must be out of the list already. It owns its copy of the path, which goes before the
// item itself.
void release(QVA_MALLOC_ITEM *item)
{
    free(item->path);
    free(base_of(item));
    free(item);
}

}  // namespace

// Also works on an empty list, where prev and next are both the head.
extern "C" void __list_add(struct list_head *item, struct list_head *prev, struct list_head *next)
{
    next->prev = item;
    item->next = next;
    item->prev = prev;
    prev->next = item;
}

extern "C" void list_add(struct list_head *item, struct list_head *head)
{
    __list_add(item, head, head->next);
}

extern "C" void __list_del(struct list_head *prev, struct list_head *next)
{
    next->prev = prev;
    prev->next = next;
}

extern "C" void list_del(struct list_head *entry)
{
    __list_del(entry->prev, entry->next);
    // A removed entry must be added again before another list_del(), which would otherwise write
    // through these null links.
    entry->next = nullptr;
    entry->prev = nullptr;
}

extern "C" int list_empty(const struct list_head *head)
{
    return head->next == head;
}

extern "C" FILE *qva_malloc_init(const char *path)
{
    pthread_mutex_lock(&s_out_mutex);
    // The old file is closed and the new one opened under one lock, so no writer can use a closed
    // stream. With a null path or a failed open the result is null and reports go to standard
    // output only.
    if (s_debug_out != nullptr) {
        fclose(s_debug_out);
        s_debug_out = nullptr;
    }
    if (path != nullptr)
        s_debug_out = fopen(board_path(path), "w");
    FILE *out = s_debug_out;
    pthread_mutex_unlock(&s_out_mutex);
    return out;
}

extern "C" int malloc_print(const char *fmt, ...)
{
    int n = 0;
    pthread_mutex_lock(&s_out_mutex);
    // Unlike report(), this writes to the file alone, and returns 0 when none is open.
    if (s_debug_out != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        n = vfprintf(s_debug_out, fmt, ap);
        va_end(ap);
    }
    pthread_mutex_unlock(&s_out_mutex);
    return n;
}

// Does not return null: each failure is reported and ends in abort(). A length of 0 still gives a
// tracked block, with its footer right at the user address.
extern "C" void *qva_malloc_alloc(size_t len, const char *path, int line)
{
    if (path == nullptr)
        path = "";
    // Sizes whose rounding or framing would overflow are refused as a failed
    // allocation would be.
    size_t rounded = 0, total = 0;
    // With a kFront of 16, a len of 5 gives 8 after rounding and a total of 16 + 8 + 4 = 28. A len
    // within 3 of the largest size_t already overflows in the first step.
    if (__builtin_add_overflow(len, size_t{3}, &rounded) ||
        __builtin_add_overflow(rounded & ~size_t{3}, kFront + kFooterSize, &total)) {
        unsigned long long shown;
        // The size shown stops at the largest value instead of wrapping round to a small,
        // misleading number.
        if (__builtin_add_overflow(static_cast<unsigned long long>(len), 8ull, &shown))
            shown = ~0ull;
        report("[%s:%d]memory allocation is fail : %llu\n", path, line, shown);
        fail();
    }
    rounded &= ~size_t{3};

    auto *base = static_cast<unsigned char *>(malloc(total));
    if (base == nullptr) {
        report("[%s:%d]memory allocation is fail : %llu\n", path, line,
               static_cast<unsigned long long>(len) + 8ull);
        fail();
    }
    auto *item = static_cast<QVA_MALLOC_ITEM *>(calloc(1, sizeof(QVA_MALLOC_ITEM)));
    // The item keeps its own copy, so the caller's string may go away after the call.
    char *path_copy = strdup(path);
    if (item == nullptr || path_copy == nullptr) {
        report("[%s:%d]memory allocation is fail\n", kThisFile, __LINE__);
        fail();
    }

    unsigned char *header = base + kFront - kHeaderSize;
    unsigned char *user = base + kFront;
    // fetch_add returns the value before the addition, so the first block gets number 0.
    item->seq = g_alloc_count.fetch_add(1);
    item->size = rounded;
    item->ptr = user;
    item->path = path_copy;
    item->line = line;
    g_alloc_try_count.fetch_add(1);

    // Both words are in place before the block enters the list, because a lookup checks them as
    // soon as it finds the item.
    store_word(header, QVA_MALLOC_HEADER);
    store_word(user + rounded, footer_value(header));

    pthread_mutex_lock(&s_mutex);
    list_add(&item->list, &s_malloc_list);
    pthread_mutex_unlock(&s_mutex);
    // Done after the lock is released, so clearing a large block does not hold up other threads.
    // It ends just before the footer.
    memset(user, 0, rounded);
    return user;
}

extern "C" void qva_malloc_free(void *p, const char *path, int line)
{
    g_free_try_count.fetch_add(1);
    pthread_mutex_lock(&s_mutex);
    QVA_MALLOC_ITEM *item = find_locked(p);
    if (item == nullptr) {
        pthread_mutex_unlock(&s_mutex);
        // Whatever the text says, no signal is raised: the error is counted and the caller goes
        // on.
        report("FREE -> [%s:%d] %p is not valid pointer : (SIGSEG)\n", path ? path : "", line, p);
        g_alloc_error.fetch_add(1);
        return;
    }
    list_del(&item->list);
    pthread_mutex_unlock(&s_mutex);
    // Once unlinked under the lock, the item can no longer be found by another thread, so its
    // memory is released without it.
    release(item);
    g_free_count.fetch_add(1);
}

// The contents are not carried over: the old block is freed first and the new one starts zeroed,
// so p must not be read afterwards. If p is unknown it is only reported, and a new block is still
// returned.
extern "C" void *qva_malloc_realloc(void *p, size_t len, const char *path, int line)
{
    if (p != nullptr)
        qva_malloc_free(p, path, line);
    return qva_malloc_alloc(len, path, line);
}

extern "C" QVA_MALLOC_ITEM *qva_malloc_find_iteminfo(void *p)
{
    pthread_mutex_lock(&s_mutex);
    QVA_MALLOC_ITEM *item = find_locked(p);
    pthread_mutex_unlock(&s_mutex);
    // The item still belongs to the allocator and the lock is already released, so the pointer
    // holds only until the block is freed.
    return item;
}

extern "C" int malloc_get_count(void)
{
    int n = 0;
    pthread_mutex_lock(&s_mutex);
    for (struct list_head *pos = s_malloc_list.next; pos != &s_malloc_list; pos = pos->next)
        n++;
    pthread_mutex_unlock(&s_mutex);
    return n;
}

extern "C" void qva_malloc_get_counters(QVA_MALLOC_COUNTERS *out)
{
    if (out == nullptr)
        return;
    // Each counter is read on its own, so while other threads allocate the values may come from
    // slightly different moments.
    out->alloc_try_count = g_alloc_try_count.load();
    out->alloc_count = g_alloc_count.load();
    out->free_try_count = g_free_try_count.load();
    out->free_count = g_free_count.load();
    out->alloc_error = g_alloc_error.load();
}

namespace {

// With s_mutex held.
void malloc_print_leaks()
{
    for (struct list_head *pos = s_malloc_list.next; pos != &s_malloc_list; pos = pos->next) {
        const QVA_MALLOC_ITEM *item = item_of(pos);
        // Shows the rounded size, so an unfreed request for 5 bytes is listed with 8.
        report("QVA_MALLOC : Unfreed %p(%5d Bytes) allocated at %s:%d\n", item->ptr,
               static_cast<int>(item->size), item->path, item->line);
        // Each leak counts as an error, so this has to run before the statistics are printed.
        g_alloc_error.fetch_add(1);
    }
}

}  // namespace

extern "C" void qva_malloc_close(void)
{
    // Without an allocation so far there is nothing to report, and only the output file is closed.
    if (g_alloc_try_count.load() != 0) {
        pthread_mutex_lock(&s_mutex);
        int live = 0;
        // Counted here because malloc_get_count() would lock s_mutex a second time and deadlock.
        for (struct list_head *pos = s_malloc_list.next; pos != &s_malloc_list; pos = pos->next)
            live++;
        if (live > 0) {
            report("MALLOC : %d allocation is not freed...\n", live);
            report("\n==========  MALLOC MEMORY LEAKS  ==========\n");
            malloc_print_leaks();
            report("===========================================\n");
        }
        report("\n=========== MALLOC  STATISTICS ===========\n");
        report(" Allocation : [%5d Success / %5d Try]\n", g_alloc_count.load(), g_alloc_try_count.load());
        report(" Free       : [%5d Success / %5d Try]\n", g_free_count.load(), g_free_try_count.load());
        report(" Errors     : [              %5d Times]\n", g_alloc_error.load());
        report("==========================================\n");
        // Frees the leaked blocks too, so user pointers still held elsewhere become invalid. The
        // counters are left as they are: free_count does not rise for these blocks, and a second
        // close prints the statistics again.
        while (!list_empty(&s_malloc_list)) {
            QVA_MALLOC_ITEM *item = item_of(s_malloc_list.next);
            list_del(&item->list);
            release(item);
        }
        pthread_mutex_unlock(&s_mutex);
    }
    // The file is closed last, so that the whole report above reaches it.
    pthread_mutex_lock(&s_out_mutex);
    if (s_debug_out != nullptr) {
        fclose(s_debug_out);
        s_debug_out = nullptr;
    }
    pthread_mutex_unlock(&s_out_mutex);
}
