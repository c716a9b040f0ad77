// jdatadst - the memory destination (jdatadst.h).
#include "jdatadst.h"

#include <sched.h>
#include <string.h>

namespace {

struct MemDest {
    struct jpeg_destination_mgr pub;
    JOCTET *work;
};

unsigned char *s_out = nullptr;
size_t s_capacity = 0;
size_t s_written = 0;
int s_chunks = 0;
int s_overflow = 0;

// Copies n bytes of the work buffer behind what is written, up to the end.
void emit(const JOCTET *data, size_t n)
{
    size_t room = s_written < s_capacity ? s_capacity - s_written : 0;
    if (n > room) {
        s_overflow = 1;
        n = room;
    }
    if (n && s_out)
        memcpy(s_out + s_written, data, n);
    s_written += n;
}

void init_destination(j_compress_ptr cinfo)
{
    MemDest *d = reinterpret_cast<MemDest *>(cinfo->dest);
    s_chunks = 0;
    s_written = 0;
    s_overflow = 0;
    d->work = static_cast<JOCTET *>((*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                               JDATADST_CHUNK * sizeof(JOCTET)));
    d->pub.next_output_byte = d->work;
    d->pub.free_in_buffer = JDATADST_CHUNK;
}

boolean empty_output_buffer(j_compress_ptr cinfo)
{
    MemDest *d = reinterpret_cast<MemDest *>(cinfo->dest);
    emit(d->work, JDATADST_CHUNK);
    d->pub.next_output_byte = d->work;
    d->pub.free_in_buffer = JDATADST_CHUNK;
    sched_yield();
    s_chunks++;
    return TRUE;
}

void term_destination(j_compress_ptr cinfo)
{
    MemDest *d = reinterpret_cast<MemDest *>(cinfo->dest);
    if (d->pub.free_in_buffer < JDATADST_CHUNK) {
        emit(d->work, JDATADST_CHUNK - d->pub.free_in_buffer);
        s_chunks++;
    }
    printf("[%s:%d] OK. jpeg encoding end : %d\n", "jdatadst", __LINE__, s_chunks);
}

}  // namespace

void qv_jpeg_mem_dest(j_compress_ptr cinfo)
{
    if (cinfo->dest == nullptr)
        cinfo->dest = static_cast<struct jpeg_destination_mgr *>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(MemDest)));
    MemDest *d = reinterpret_cast<MemDest *>(cinfo->dest);
    d->pub.init_destination = init_destination;
    d->pub.empty_output_buffer = empty_output_buffer;
    d->pub.term_destination = term_destination;
    s_chunks = 0;
}

void jpeg_mem_dest_set_buffer(unsigned char *buffer, size_t capacity)
{
    s_out = buffer;
    s_capacity = buffer ? capacity : 0;
}

size_t jpeg_mem_dest_get_size(void) { return s_written; }
int jpeg_mem_dest_get_chunks(void) { return s_chunks; }
int jpeg_mem_dest_overflowed(void) { return s_overflow; }
