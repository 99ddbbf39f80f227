#pragma once
// Readout of the Mini card: it pushes its results to the host over up to
// three TCP streams, which the host opens to the card's address at its base
// port + 1 (event list, 16-bit words in blocks of 8192 bytes), + 2 (whole
// histogram frames) and + 3 (scaler frames).  One receive thread per stream
// files the data into the histogram memory of the card's channels or into
// the system's scaler module, and records every frame in the time-frame
// status module.
//
// Scaler module (3D, 32-bit words): x = 8 scalers, y = system channels,
// t = time frames + 1; channel k of frame f at words (f*channels + k)*8.

#include "klv3/system/kelvane3.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// Prepares the 16 records of the card and stores its address (dotted IPv4)
// and base port; no connection is made.
int klv3m_config_readout_tcp(int path, int card, const char *hostname, int tcp_port);
// A TCP connection to the card's address at tcp_port: the socket, or -1.
int klv3m_active_readout_connect(int path, int card, int tcp_port);
// (Re)connects and (re)starts the streams of one card for the readout mode.
int klv3m_restart_readout_tcp(int path, int card);
// Waits (up to 5 s) for the receive threads to go quiet (card -1: all);
// -1 at the command's stop.
int klv3m_flush_readout_tcp(int path, int card);
// Resets the software time-frame state (card -1: all).
int klv3m_reset_readout(int path, int card);
// Stops and joins every stream thread of the path's cards and closes their
// sockets (system close).
int klv3m_stop_readout(int path);

int klv3m_scalar_mkmod(int path, const char *mod_name, int num_tf);
int klv3m_scaler_mod_clear(int path, int first_chan, int first_frame, int num_chan, int num_frames);
int klv3m_scaler_read_mod(int path, std::uint32_t *dest, int first_scaler, int first_chan,
                          int first_t, int n_scalers, int n_chan, int dt);
int klv3m_save_rx_buffers(int path, const char *root_fname);

// Thread bodies (argument: the channel record).
void *klv3m_frames_thread(void *arg);
void *k3pm_read_and_histogram_thread(void *arg);

namespace klv3 {

// The streams' blocks taken as their receive threads take them, without
// the socket: each thread reads a block and hands it to the same code.
// start() resolves the record's top and card paths (false with the error
// text when they are none) and readies the stream as its thread does.

// The event list, on the card's channel-0 record: blocks of 8192 bytes.
class MiniListBlocks {
  public:
    explicit MiniListBlocks(Histogram &record);
    ~MiniListBlocks();
    MiniListBlocks(const MiniListBlocks &) = delete;
    MiniListBlocks &operator=(const MiniListBlocks &) = delete;

    bool start();
    void take(const std::uint16_t *block);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Histogram frames (the card's channel-0 record) or scaler frames (its
// scaler record): the size of each frame follows the destination as it is
// when the frame is due.
class MiniFrameBlocks {
  public:
    explicit MiniFrameBlocks(Histogram &record);
    ~MiniFrameBlocks();
    MiniFrameBlocks(const MiniFrameBlocks &) = delete;
    MiniFrameBlocks &operator=(const MiniFrameBlocks &) = delete;

    bool start();
    // The bytes of the next frame; 0 when a scaler frame has no place
    // (the thread ends).
    std::size_t next_bytes();
    // Files a frame of next_bytes() bytes; false when the thread ends.
    bool take(const unsigned char *frame);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace klv3
