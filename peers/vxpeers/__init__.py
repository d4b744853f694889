"""Local network peers for the tests: a test certificate authority, an
HTTP/HTTPS server that records what it receives, and a real HTTP proxy.

Each tool runs as ``/usr/bin/python3 -m vxpeers.<tool>`` with this folder's
parent on PYTHONPATH:

- ``vxpeers.certs``: writes the test CA and the server certificates;
- ``vxpeers.httpd``: the HTTP/1.1 server (plain or TLS) with its control paths;
- ``vxpeers.proxy``: runs tinyproxy on a free loopback port.

The server is built from a shared state object (``state.State``), a router
(``routing.Router``) and route sets (``generic``, ``control``) so that more
route sets can be added beside the generic ones.
"""
