// vidlink_writers.h - the tool's stream-file writers: a channel's audio and
// H.264 elementary streams stored in the current directory, and the frame
// header print.  Entries are a 72-byte header followed by their data.
#pragma once

#include <cstddef>

#include "qv_fsh.h"

// The frame header as one line, tagged (null: "FSH"); 0 for a null header.
int vidlink_print_header(const QV_FSH *h, const char *tag);
// The audio writer: "./ch_audio.raw", opened on the first call; nothing
// while no channel is saved.  1 when written.
int vidlink_write_audio(const QV_FSH *h);
// The video writer: the saved channel's entries of the current file's frame
// rate; an I-frame of a new rate starts the next file.  1 when written.
int vidlink_write_video(const QV_FSH *h);
// The second writer: the same rule, files named by resolution.
int vidlink_write_video2(const QV_FSH *h);
// The file names of the two video writers (an empty name for a resolution
// the second does not know).
void vidlink_video_file_name(char *buf, size_t size, int channel, int fps, int count, int v_res);
void vidlink_video_file_name2(char *buf, size_t size, int channel, int fps, int count, int v_res);
// Closes the files and forgets the writers' state.
void vidlink_writers_reset(void);
