"""Reading from a raw socket in tests that speak a wire protocol themselves.

Tests that pose as a peer (a router of another node, an interconnect peer)
read fixed-size answers; a short read means the other side closed.
"""


def recv_exact(sock, n):
    """Reads n bytes from sock, or fewer when the other side closes first."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data
