// "localhost" and names under "proxied.test" go through the proxy ?proxy=host:port;
// everything else (127.0.0.1 among it) goes direct.
function FindProxyForURL(url, host) {
  if (host == "localhost" || host == "proxied.test" || dnsDomainIs(host, ".proxied.test"))
    return "PROXY " + {{proxy}};
  return "DIRECT";
}
