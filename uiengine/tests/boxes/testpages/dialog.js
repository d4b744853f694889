"use strict";
document.addEventListener("DOMContentLoaded", () => {
  const secret = window.opener.pageCtx.secret;
  document.getElementById("seen").textContent = "opener says " + secret;
  document.getElementById("ok").addEventListener("click", () => {
    window.opener.dialogReturn(secret + 1);
    window.close();
  });
});
