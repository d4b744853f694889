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
  "": "",
};
