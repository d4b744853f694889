// English texts of the provider setup dialog.
export default {
  "PLS": "Login Credentials",
  "email": "vexano Username:",
  "password": "vexano Password:",
  "proxy": "Proxy Settings... (optional)",
  "login": "Login",
  "url": "Provider URL:",
  "signup": "Sign up",
  "forgot": "Forgot my password",
  "email short": "The user name needs at least # characters.",
  "password short": "The password needs at least # characters.",
  "url scheme": "The provider URL must begin with https:// (or http://).",
  "url char": "“#” does not belong in the host name and port of the provider URL.",
  "url host": "The provider URL needs a host name, and a port from 1 to 65535 where it gives one: https://provider.example.com:8443",
  "": "",
};
