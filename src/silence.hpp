#ifndef STOPDORV_SILENCE_HPP
#define STOPDORV_SILENCE_HPP

#include "players.hpp"

// Waits, briefly, for the players in `found` that the caller could signal
// to end, then silences every port that they fed and that no player of
// another user's still feeds: sustain pedal off (CC 64 = 0), All Notes Off
// (CC 123), then All Sound Off (CC 120), on all 16 channels, at the pace
// that each receiver takes them (a kernel client, such as Midi Through, at
// the pace of the clients that read from it). Then looks, for as long as
// the kill took and 250 ms at least, for an aplaymidi that it did not find
// before (a loop that started one again).
// False if a port that a player fed did not take the silence though it is
// still there, a player that the caller could signal did not end, an
// aplaymidi plays again, the sequencer could not be opened where it lists
// one, or something could not be held in memory.
bool silence_players(players *found);

#endif
