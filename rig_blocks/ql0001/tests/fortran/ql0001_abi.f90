! Calls the C++ ql0001_ the way a Fortran program calls QL0001 (default
! INTEGER and DOUBLE PRECISION by address, arrays by columns from 1, the
! common block CMACHE) and checks the answers; stops with code 1 on a mismatch.
program ql0001_abi
  implicit none
  integer, parameter :: n = 4, nmax = 5, m = 8, mmax = 9, mnn = 16, lwar = 1148, liwar = 4
  double precision :: c(nmax, nmax), d(n), a(mmax, nmax), b(mmax), xl(n), xu(n), x(n), u(mnn), war(lwar)
  double precision :: c2(3, 3), d2(2), a2(1, 3), b2(1), xl2(2), xu2(2), x2(2), u2(5), war2(200)
  double precision :: eps, common_eps
  integer :: iwar(liwar), iwar2(2), ifail, i, j, bad
  common /cmache/ common_eps

  bad = 0

  ! The MPC test block's problem in factor mode (IWAR(1) = 0): R the identity
  ! with rubbish below the diagonal, |x_i| <= 1 from rows -e1, +e1, ..., +e4
  ! with B = 1, d = (-3, 0.5, 0, 0): x = (1, -0.5, 0, 0), U(1) = 2, IWAR(1) = 1.
  c = 0d0
  do j = 1, n
    c(j, j) = 1d0
    do i = j + 1, n
      c(i, j) = 1d300
    end do
  end do
  d = (/ -3d0, 0.5d0, 0d0, 0d0 /)
  a = 0d0
  do i = 1, 8
    a(i, (i + 1) / 2) = merge(-1d0, 1d0, mod(i, 2) == 1)
  end do
  b = 1d0
  xl = -10d0
  xu = 10d0
  x = 99d0
  iwar = 0
  eps = 1d-15
  common_eps = 0d0
  call ql0001(m, 0, mmax, n, nmax, mnn, c, d, a, b, xl, xu, x, u, 6, ifail, 0, war, lwar, iwar, liwar, eps)
  call expect_int('IFAIL', ifail, 0)
  call expect('X(1)', x(1), 1d0)
  call expect('X(2)', x(2), -0.5d0)
  call expect('X(3)', x(3), 0d0)
  call expect('X(4)', x(4), 0d0)
  call expect('U(1)', u(1), 2d0)
  do i = 2, mnn
    call expect('U(i)', u(i), 0d0)
  end do
  call expect_int('IWAR(1)', iwar(1), 1)
  call expect('CMACHE', common_eps, eps)
  call expect('C(NMAX,NMAX)', c(nmax, nmax), eps)

  ! IWAR(1) = 1 with a full C = 2I, the equality x1 + x2 - 1 = 0, d = (-2, -2)
  ! and x2 <= 0.2: x = (0.8, 0.2), U(1) = -0.4 (equality, free in sign),
  ! U(M+N+2) = U(5) = 1.2 (upper bound of x2).
  c2 = 0d0
  c2(1, 1) = 2d0
  c2(2, 2) = 2d0
  c2(3, 3) = 1d0
  d2 = (/ -2d0, -2d0 /)
  a2 = 0d0
  a2(1, 1) = 1d0
  a2(1, 2) = 1d0
  b2(1) = -1d0
  xl2 = -10d0
  xu2 = (/ 10d0, 0.2d0 /)
  iwar2 = (/ 1, 0 /)
  call ql0001(1, 1, 1, 2, 3, 5, c2, d2, a2, b2, xl2, xu2, x2, u2, 6, ifail, 0, war2, 200, iwar2, 2, eps)
  call expect_int('IFAIL (full C)', ifail, 0)
  call expect('X(1) (full C)', x2(1), 0.8d0)
  call expect('X(2) (full C)', x2(2), 0.2d0)
  call expect('U(1) (full C)', u2(1), -0.4d0)
  call expect('U(2) (full C)', u2(2), 0d0)
  call expect('U(3) (full C)', u2(3), 0d0)
  call expect('U(4) (full C)', u2(4), 0d0)
  call expect('U(5) (full C)', u2(5), 1.2d0)

  ! LWAR one short: IFAIL 5.
  call ql0001(1, 1, 1, 2, 3, 5, c2, d2, a2, b2, xl2, xu2, x2, u2, 6, ifail, 0, war2, 3*3*3/2+30+1+1, iwar2, 2, eps)
  call expect_int('IFAIL (LWAR short)', ifail, 5)

  if (bad /= 0) then
    print '(I0, A)', bad, ' mismatches'
    stop 1
  end if
  print '(A)', 'ql0001 called from Fortran: all answers right'

contains

  subroutine expect(what, got, want)
    character(*), intent(in) :: what
    double precision, intent(in) :: got, want
    if (abs(got - want) > 1d-12) then
      print '(A, A, ES24.16, A, ES24.16)', what, ': got ', got, ', want ', want
      bad = bad + 1
    end if
  end subroutine expect

  subroutine expect_int(what, got, want)
    character(*), intent(in) :: what
    integer, intent(in) :: got, want
    if (got /= want) then
      print '(A, A, I0, A, I0)', what, ': got ', got, ', want ', want
      bad = bad + 1
    end if
  end subroutine expect_int

end program ql0001_abi
