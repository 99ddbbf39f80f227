#pragma once
// The host side of the 10G UDP link of a card: the card's scope-data
// socket, the 10G block registers that go with it (enable bits,
// inter-packet gap, destination port, packet size, frame counter), the
// receive buffers of the scope and histogram sockets, one channel's farm
// look-up entry, and the do-nothing signal handler that lets a time-out
// interrupt a blocking read.
//
// Calls that take (path, card) check the path (-2), the card (-3) and, on a
// node, the card's leaf path (-4) first.  Everything returns 0 (or a count)
// on success and a negative code with the library's error text on failure;
// the transport's codes pass through.

#include "klv3/system/kelvane3.h"

#include <cstdint>

// Fills the socket record's defaults, opens an IPv4 datagram socket, checks
// that its receive buffer holds a 9000-byte datagram, binds it to (host
// address, host port) and connects it to (card address, card port).  An
// address whose leading number is positive is dotted, any other text is a
// host name.  0, or -1 with the socket closed again (socket -1).
int klv3_udp_init(UDPconnection *udpsock, const char *hostIPaddress, int hostPort,
                  const char *femIPaddress, int femPort);

// Programs the card's 10G block and opens its scope socket; the Klv3Init
// switches Klv3InitUDP_DisUDPRegs and Klv3InitUDP_DisScopeSocket leave out
// the register writes and the socket.
int klv3_config_udp(int path, int card, const char *femMACaddress, const char *femIPaddress,
                    int femPort, const char *hostIPaddress, int hostPort, int flags);

int klv3_set_udp_port(int path, int card, int hostPort);
int klv3_set_udp_packet_size(int path, int card, int sizeInBytes);
int klv3_reset_10g_frame_counter(int path, int card);
// RDMA register 13 of the card (card -1: every card).
int klv3_udp_set_inter_packet_gap(int path, int card, int gap);

// The socket's receive buffer (SO_RCVBUF; the system caps it).
int klv3_udp_set_1_buf_size(UDPconnection *udpsock, int size);
// Receive buffers of the card's histogram sockets (every channel on a farm
// card, channel 0 otherwise) and scope socket; a negative size takes the
// default; card -1: every card.
int klv3_set_udp_buffer_size(int path, int card, int hist_size, int scope_size);
// Gives every open histogram and scope socket of the path's cards the
// sizes klv3_set_udp_buffer_size gives by default (the configuration calls
// it once the sockets are open); a socket the system's limit holds below
// its size says so once.  0 or the failing code.
int klv3_size_udp_buffers(int path);
// Reads them back: the histogram sizes into hist_sizes (as many as the set
// call visits), the scope size into *scope_size; returns the number of
// histogram sizes.
int klv3_get_udp_buffer_size(int path, int card, int *hist_sizes, int *scope_size);

// Points the farm look-up entry of one system channel (of the kind
// Klv3ChanType) at the host address (null: the path's host10GIPaddr) and
// port.  The host's MAC address is found from its IP address.
int klv3_config_udp_chan(int path, int chan, int chan_type, const std::uint8_t *hostMAC,
                         const char *hostIPaddress, int hostPort);

// Closes the card's scope socket (card -1: every card).
int klv3_udp_close(int path, int card);

// Does nothing: installed without automatic restart, a SIGALRM or the
// real-time signal one below the highest makes a blocking read return.
void klv3_udp_alarm_handler(int signo);
