#pragma once
// The firmware features of a system's cards, read from the cards.

// Decodes the features of one card (card -1: every card; a node then takes
// card 0's record and refuses cards that disagree on farm mode or software
// scalers).  Dummy systems get fixed features.
int klv3_features_unpack(int path, int card);
