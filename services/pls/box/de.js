// German texts of the provider setup dialog.
export default {
  "PLS": "Anmeldedaten",
  "email": "vexano-Benutzername:",
  "password": "vexano-Kennwort:",
  "proxy": "Proxy-Einstellungen... (Optional)",
  "login": "Login",
  "url": "Provider-URL:",
  "signup": "Registrieren",
  "forgot": "Passwort vergessen",
  "email short": "Der Benutzername braucht mindestens # Zeichen.",
  "password short": "Das Kennwort braucht mindestens # Zeichen.",
  "": "",
};
