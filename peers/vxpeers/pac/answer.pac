// Every URL gets the answer ?answer= exactly as given.
function FindProxyForURL(url, host) {
  return {{answer}};
}
