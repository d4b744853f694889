// Every URL goes through the proxy ?proxy=host:port, direct when it fails.
function FindProxyForURL(url, host) {
  return "PROXY " + {{proxy}} + "; DIRECT";
}
