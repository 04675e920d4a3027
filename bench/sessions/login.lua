-- POST /api/v1/auth/login with the benchmark account.
wrk.method = "POST"
wrk.body = '{"email":"bench","password":"bench-password-1"}'
wrk.headers["Content-Type"] = "application/json"
