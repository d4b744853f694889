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
  "": "",
};
