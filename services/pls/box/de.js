// German texts of the provider setup dialog.
export default {
  "PLS": "Anmeldedaten",
  "email": "vexano-Benutzername:",
  "password": "vexano-Passwort:",
  "proxy": "Proxy-Einstellungen... (Optional)",
  "login": "Login",
  "url": "Provider-URL:",
  "signup": "Registrieren",
  "forgot": "Passwort vergessen",
  "email short": "Der Benutzername braucht mindestens # Zeichen.",
  "password short": "Das Passwort braucht mindestens # Zeichen.",
  "url scheme": "Die Provider-URL muss mit https:// (oder http://) beginnen.",
  "url char": "„#“ gehört nicht in Hostnamen und Port der Provider-URL.",
  "url host": "Die Provider-URL braucht einen Hostnamen und, wenn sie einen Port nennt, einen von 1 bis 65535: https://provider.example.com:8443",
  "": "",
};
