#ifndef STOPDORV_PLAY_ACTION_HPP
#define STOPDORV_PLAY_ACTION_HPP

// Sends the OSC message "/actions/play", with no arguments, to UDP port 5282
// of this machine. Fire and forget: it returns whether or not the message left.
void send_play_action();

#endif
