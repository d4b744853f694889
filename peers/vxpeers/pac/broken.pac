// Not a valid script: loading it fails.
function FindProxyForURL(url, host) {
  return "DIRECT"
