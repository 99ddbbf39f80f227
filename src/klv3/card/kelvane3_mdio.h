#pragma once
// Clause-45 MDIO access to the 10 Gigabit PHY and PCS behind each card's 10G
// link: command words go to the card's MDIO command register (Kelvane3:
// global register 1; other generations: RDMA register 14) and the status
// register (global 33 / RDMA 25: bit 31 busy, bits 0-15 the last read's
// data) is polled.  An operation is several transactions with no lock
// around them: a card's MDIO master serves one caller at a time.

#include <cstdint>

// The connection (0 through the FMC, 1 through the auxiliary connector) of
// the card(s); Kelvane3 cards carry it in bit 31 of every command word.
int klv3_mdio_set_connection(int path, int card, int connection);
// One command word to the card(s) (card -1: every card, the last result).
int klv3_mdio_write_reg(int path, int card, std::uint32_t word);
int klv3_mdio_read_reg(int path, int card, std::uint32_t *status);
// Register write and read: 0 (or the last status read's result), -1 after
// a busy time-out; *data receives the whole status word.
int klv3_mdio_write(int path, int card, int port, int device, int address, int data);
int klv3_mdio_read(int path, int card, int port, int device, int address, std::uint32_t *data);
int klv3_mdio_read_inc(int path, int card, int port, int device, std::uint32_t *data);
// Register dumps on the standard output.
int klv3_mdio_display_10baser(int path, int card);
int klv3_mdio_display(int path, int card);
