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

#include <cstdint>

// Prepares the 16 records of the card and stores its address (dotted IPv4)
// and base port; no connection is made.
int klv3m_config_readout_tcp(int path, int card, const char *hostname, int tcp_port);
// A TCP connection to the card's address at tcp_port: the socket, or -1.
int klv3m_active_readout_connect(int path, int card, int tcp_port);
// (Re)connects and (re)starts the streams of one card for the readout mode.
int klv3m_restart_readout_tcp(int path, int card);
// Waits (up to 5 s) for the receive threads to go quiet (card -1: all).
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
