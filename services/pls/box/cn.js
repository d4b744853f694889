// Chinese texts of the provider setup dialog.
export default {
  "PLS": "vexano 配置",
  "email": "vexano 用户名：",
  "password": "vexano 密码：",
  "proxy": "代理服务器设置...（可选）",
  "login": "登录",
  "url": "供应商地址：",
  "signup": "注册",
  "forgot": "忘记密码",
  "email short": "用户名至少需要 # 个字符。",
  "password short": "密码至少需要 # 个字符。",
  "url scheme": "供应商地址必须以 https://（或 http://）开头。",
  "url char": "供应商地址的主机名和端口中不能出现“#”。",
  "url host": "供应商地址需要主机名；如写端口，须在 1 到 65535 之间：https://provider.example.com:8443",
  "": "",
};
