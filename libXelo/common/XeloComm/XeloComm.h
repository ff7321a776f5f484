// TCP and UDP socket helpers of the target program: the host link, the
// controller connection and the UDP transport open, wait on, send, receive and
// close their sockets through these. A socket is a descriptor; 0 means none.
#pragma once
#include <cstdint>

// Bind attempts left in XeloListenEx (set to 30 at each call).
extern int32_t tries;
// Debug switches, 0 at load: the receive switch makes XeloListenEx print its
// address and port, the send switch XeloInitializeSend and XeloOpenUdpSock.
extern int32_t InitReceiveDebug;
extern int32_t InitSendDebug;

// Flips InitReceiveDebug between 0 and 1.
void toggleInitReceiveDebug(void);
// Flips InitSendDebug between 0 and 1.
void toggleInitSendDebug(void);

// Waits until sock is readable, timeoutMs milliseconds at most (-1: no limit).
// 1 readable, 0 time-out, -1 error (an interrupted wait without limit included).
int ReceiveAvail(int sock, int timeoutMs);
// Waits as ReceiveAvail, then the bytes readable; -1 when readable with no
// bytes (the peer closed) or on error; 0 on time-out or an unreadable count.
int XeloRecvAvailLenWait(int sock, int timeoutMs);
// XeloRecvAvailLenWait without waiting.
int XeloRecvAvailLen(int sock);

// One write of len bytes: the bytes written; -4 when it would block (socket
// kept); otherwise -1 after closing the socket (errno EBADF for a broken link).
int XeloSend(int sock, int len, const void* data);
// Reads until n bytes are in: n; -1 after closing the socket when the peer
// closed or a read failed.
int XeloReceive(int sock, int n, void* buffer);
// As XeloReceive, but a read interrupted by a signal returns the bytes read so
// far and keeps the socket.
int XeloReceiveND(int sock, int n, void* buffer);

// Socket library start-up: 0 (nothing to do here).
int XeloStartup(void);
// Socket library clean-up (nothing to do here).
void XeloCleanup(void);

// A listening TCP socket on any local address at the port after the first ':'
// of addr (0: chosen by the system and written as "%u" into portText, which
// holds at least 6 bytes); backlog as given; non-blocking when blocking is 0.
// -1 on failure (30 failed binds, 1 s apart, included).
int XeloListenEx(const char* addr, char* portText, int backlog, int blocking);
// XeloListenEx with backlog 1, blocking.
int XeloListen(const char* addr, char* portText);
// XeloListenEx with backlog 1, non-blocking.
int XeloListenNB(const char* addr, char* portText);
// Waits up to timeoutS seconds (-1: no limit) for a connection: the connected
// socket; -2 on time-out or a failed wait; -1 when accept or an option fails.
int XeloAcceptNC(int listenSock, int timeoutS);
// The IPv4 address (network order) of the peer of a connected socket; 0 when
// it has none or it is not IPv4.
uint32_t XeloPeerAddress(int sock);
// XeloAcceptNC; a result of 0 or less also closes the listening socket.
int XeloAccept(int listenSock, int timeoutS);
// Listens on addr, accepts one connection within timeoutS seconds and closes
// the listening socket: the connected socket or the negative result.
int XeloInitializeReceive(const char* addr, int timeoutS);
// Connects to "host:port", trying once a second for timeoutS seconds
// (negative: no limit): the socket; -2 once the time-out has passed; -1 for a
// text without port, an unknown host (-2 for both with time-out 0) or another
// failure within the time-out.
int XeloInitializeSend(const char* hostPort, int timeoutS);
// As XeloInitializeSend, but stop (when not null) is asked between tries and
// every few milliseconds of an attempt or pause: once it returns non-zero the
// call gives up with -3.
int XeloInitializeSendUntil(const char* hostPort, int timeoutS, int (*stop)(void));
// Half-closes, drains and closes sock (nothing for 0): the close's result.
int XeloTerminateReceive(int sock);
// Half-closes, drains and closes sock (nothing for 0).
void XeloTerminateSend(int sock);
// XeloTerminateReceive that runs between() after each of its waits for the
// peer (so that a peer that takes its time does not hold the caller's other
// work); between may be null.
int XeloTerminateReceiveServing(int sock, void (*between)(void));
// Closes a connection at once, without reading what its peer sent (the peer
// may see a reset): for a connection the target never wrote to.
int XeloDiscardConnection(int sock);

// A UDP socket, bound when addr ("host:port", an empty host is any address)
// gives a host or a port; the bound port (host order) into *port when port is
// not null. -1 after closing the socket on a failed resolution, bind or read.
int XeloOpenUdpSock(const char* addr, uint16_t* port);
// Shuts both directions of sock and closes it (nothing for 0).
void XeloCloseUdpSock(int sock);
