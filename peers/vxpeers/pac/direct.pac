// Every URL goes direct.
function FindProxyForURL(url, host) {
  return "DIRECT";
}
