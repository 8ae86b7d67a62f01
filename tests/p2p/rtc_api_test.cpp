int rtc_api_placeholder;
