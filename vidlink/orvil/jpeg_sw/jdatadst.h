/*
 * jdatadst - a memory destination for libjpeg: the compressed stream goes
 * into the caller's buffer in 4096-byte chunks through a work buffer from
 * the image's pool.  It stands in place of libjpeg's file destination (and
 * is apart from libjpeg's own memory destination).
 */
#ifndef VIDLINK_JDATADST_H
#define VIDLINK_JDATADST_H

#include <stddef.h>
#include <stdio.h>

#include <jpeglib.h>

#define JDATADST_CHUNK 4096

/* Installs the destination on a compression object (before jpeg_start_compress). */
void qv_jpeg_mem_dest(j_compress_ptr cinfo);
/* The buffer (and its size) the next compression writes into; the
 * destination never writes past its end. */
void jpeg_mem_dest_set_buffer(unsigned char *buffer, size_t capacity);
/* The bytes written by the last compression. */
size_t jpeg_mem_dest_get_size(void);
/* The chunks of the last compression, and whether it overran the buffer. */
int jpeg_mem_dest_get_chunks(void);
int jpeg_mem_dest_overflowed(void);

#endif /* VIDLINK_JDATADST_H */
