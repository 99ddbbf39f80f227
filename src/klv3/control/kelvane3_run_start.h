#pragma once
// The run start.  card -1: every card.  Every card is stopped and its streams
// set up first; run mode is entered last, card by card from the last card
// to the first, so a failed start leaves no card running.

int klv3_system_start(int path, int card); // counting
int klv3_system_arm(int path, int card);   // armed, counting disabled
// pb_num_t and scope_num_t: playback and scope samples (0: as configured
// in the card).
int klv3_system_start_count_enb(int path, int card, int count_enb, int pb_num_t, int scope_num_t);
int klv4_system_start_count_enb(int path, int card, int count_enb, int pb_num_t, int scope_num_t);

// Waits (checks every 100 ms, at most 50 times per stream) until every
// scope stream of the card (card -1: of every card) has completed all its
// descriptors.
int klv3_scope_wait(int path, int card);
